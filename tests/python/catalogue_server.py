"""A model catalogue on 127.0.0.1 for the download tests and benchmark: Python's http.server,
optionally over TLS with a certificate authority made on the spot with the openssl tool.
Every request is counted per path."""

import collections
import hashlib
import json
import ssl
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

Route = collections.namedtuple("Route", "status headers body pieces interval")


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128  # simultaneous clients must not wait for a SYN retry


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def manifest(models):
    """Manifest JSON for {model_id: {version_key: (file, filename, checksum)}}."""
    return json.dumps({
        "models": {
            model_id: {"versions": {
                key: {"file": f, "filename": name, "checksum": checksum}
                for key, (f, name, checksum) in versions.items()
            }}
            for model_id, versions in models.items()
        }
    }).encode()


def make_certificates(directory, name="qel test"):
    """A CA and a server certificate for 127.0.0.1 (and no other name) signed by it.
    Returns (ca.pem, server.pem, server.key)."""
    d = Path(directory)
    d.mkdir(parents=True, exist_ok=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    openssl("req", "-x509", *ec, "-keyout", d / "ca.key", "-out", d / "ca.pem", "-days", "2",
            "-subj", f"/CN={name} CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", *ec, "-keyout", d / "server.key", "-out", d / "server.csr",
            "-subj", "/CN=127.0.0.1")
    (d / "ext.cnf").write_text("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                               "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", d / "server.csr", "-CA", d / "ca.pem", "-CAkey", d / "ca.key",
            "-CAcreateserial", "-out", d / "server.pem", "-days", "2", "-extfile", d / "ext.cnf")
    return d / "ca.pem", d / "server.pem", d / "server.key"


class CatalogueServer:
    """Serves routes added with add(); unknown paths get 404."""

    def __init__(self, certificate=None, key=None):
        self.routes = {}
        self.counts = collections.Counter()
        self._lock = threading.Lock()
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                path = self.path.lstrip("/")
                with server._lock:
                    server.counts[path] += 1
                    route = server.routes.get(path)
                if route is None:
                    route = Route(404, {}, b"not found", 1, 0.0)
                self.send_response(route.status)
                for name, value in route.headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(route.body)))
                self.end_headers()
                try:
                    self._send_body(route)
                except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                    pass

            def _send_body(self, route):
                if route.pieces <= 1:
                    self.wfile.write(route.body)
                    return
                step = -(-len(route.body) // route.pieces)
                for start in range(0, len(route.body), step):
                    self.wfile.write(route.body[start:start + step])
                    self.wfile.flush()
                    time.sleep(route.interval)

            def log_message(self, *args):
                pass

        self.httpd = _Server(("127.0.0.1", 0), Handler)
        self.scheme = "http"
        if certificate is not None:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(certificate, key)
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
            self.scheme = "https"
        self.port = self.httpd.server_address[1]
        self._thread = threading.Thread(target=self.httpd.serve_forever, args=(0.02,),
                                        daemon=True)
        self._thread.start()

    @property
    def url(self):
        return f"{self.scheme}://127.0.0.1:{self.port}/"

    def add(self, path, body, status=200, headers=None, pieces=1, interval=0.0):
        """Serves `body` at /path; with `pieces` > 1 it is sent in that many parts, `interval`
        seconds apart."""
        with self._lock:
            self.routes[path] = Route(status, dict(headers or {}), body, pieces, interval)

    def redirect(self, path, location, status=302):
        self.add(path, b"", status, {"Location": location})

    def requests(self, path):
        with self._lock:
            return self.counts[path]

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self._thread.join()
