"""A loopback OTLP/HTTP metrics receiver that decodes every request with the official
protobuf definitions."""

import gzip
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from google.protobuf import json_format
from opentelemetry.proto.collector.metrics.v1.metrics_service_pb2 import (
    ExportMetricsServiceRequest,
)


class Receiver:
    """mode: "ok" answers 200, "error" answers 500, "hang" reads the request and never answers."""

    def __init__(self, mode="ok"):
        self.mode = mode
        self.requests = []  # (arrival time, path, headers, decoded request)
        self._lock = threading.Lock()
        self._release = threading.Event()
        receiver = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                if self.headers.get("Content-Encoding") == "gzip":
                    body = gzip.decompress(body)
                request = ExportMetricsServiceRequest()
                if self.headers.get("Content-Type") == "application/json":
                    json_format.Parse(body.decode(), request)
                else:
                    request.ParseFromString(body)
                with receiver._lock:
                    receiver.requests.append((time.time(), self.path, dict(self.headers), request))
                if receiver.mode == "hang":
                    receiver._release.wait(30)
                    return
                self.send_response(500 if receiver.mode == "error" else 200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    @property
    def endpoint(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}/v1/metrics"

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self._release.set()
        self.server.shutdown()
        self.server.server_close()

    def wait_for(self, count, timeout=5.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            with self._lock:
                if len(self.requests) >= count:
                    break
            time.sleep(0.02)
        with self._lock:
            return list(self.requests)


def metrics_of(request):
    """{(session id, metric name): (metric, data point)} over every point of a request."""
    out = {}
    for rm in request.resource_metrics:
        for sm in rm.scope_metrics:
            for m in sm.metrics:
                kind = m.WhichOneof("data")
                for point in getattr(m, kind).data_points:
                    attrs = {a.key: a.value.string_value for a in point.attributes}
                    out[(attrs["session.id"], m.name)] = (m, point)
    return out


def resource_of(request):
    return {a.key: a.value.string_value for a in request.resource_metrics[0].resource.attributes}
