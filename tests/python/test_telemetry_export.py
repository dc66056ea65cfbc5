"""Metric export end to end: a child interpreter processes designed signals with export on, and
a loopback receiver decodes what arrives. Each case runs in a fresh interpreter because the
telemetry thread lives as long as its process."""

import json
import math
import time

import numpy as np
import pytest

import qelmodel
from otlp_receiver import Receiver, metrics_of, resource_of

# Both enabling variables cleared, so the parent's environment cannot leak in.
BASE_ENV = {
    "QEL_SDK_OTEL_ENABLE": None,
    "OTEL_EXPORTER_OTLP_ENDPOINT": None,
    "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT": None,
    "OTEL_EXPORTER_OTLP_PROTOCOL": None,
    "OTEL_EXPORTER_OTLP_COMPRESSION": None,
    "OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE": None,
    "OTEL_RESOURCE_ATTRIBUTES": None,
    "QEL_SDK_OTEL_SNR_SPEECH_THRESHOLD": None,
}

# Child: processes the blocks of a saved signal through one processor and saves the output.
PROCESS = """
import sys, time, json, numpy as np, qel_sdk
model_path, signal_path, rate, block, otel = sys.argv[1:6]
otel = json.loads(otel)
config = None if otel is None else qel_sdk.OtelConfig(otel[0], otel[1], otel[2])
model = qel_sdk.Model.from_file(model_path)
x = np.load(signal_path)
created = time.time()
p = qel_sdk.Processor(model, qel_sdk.ProcessorConfig(int(rate), int(block)), otel_config=config)
pause = float(sys.argv[6]) if len(sys.argv) > 6 else 0.0
out = []
for i in range(0, len(x), int(block)):
    out.append(p.process(x[i:i + int(block)]))
    if pause:
        time.sleep(pause)
np.save(signal_path + ".out.npy", np.concatenate(out))
delay = p.get_context().get_audio_delay()
del p
print(json.dumps({"created": created, "delay": delay, "ended": time.time()}))
"""


@pytest.fixture
def identity_48k(write_model):
    return write_model(qelmodel.enhancement_identity_model(48000, 960, 480, model_id="id-48k"),
                       "id48k.qelmodel")


@pytest.fixture
def random_dfn_16k(write_model):
    m = qelmodel.random_model("enhancement", "dfn", np.random.default_rng(0),
                              all_optional=False, model_id="rand-dfn")
    return write_model(m, "dfn.qelmodel")


def clipped_signal(blocks=100, block=480):
    """Noise with isolated samples at and beyond full scale, then silence to flush them out."""
    rng = np.random.default_rng(3)
    x = (0.2 * rng.standard_normal(blocks * block)).astype(np.float32)
    x[rng.choice(blocks * block // 2, 40, replace=False)] = 1.5
    x[blocks * block // 2 + np.arange(10) * 97] = -1.0  # exactly full scale counts too
    x[-8 * block:] = 0.0
    return x


def run(run_python, tmp_path, model, x, rate, block, otel, env, pause=0.0):
    signal = tmp_path / "signal.npy"
    np.save(signal, x)
    args = [str(model), str(signal), str(rate), str(block), json.dumps(otel)]
    if pause:
        args.append(str(pause))
    t0 = time.time()
    r = run_python(PROCESS, env={**BASE_ENV, **env}, args=args)
    assert r.returncode == 0, r.stderr
    info = json.loads(r.stdout.strip().splitlines()[-1])
    info["wall"] = time.time() - t0
    return info, np.load(str(signal) + ".out.npy")


INT_GAUGES = {
    "usage.processed": "ms", "audio.sample_rate": "Hz", "audio.channels": "",
    "audio.frame_size": "{samples}", "processor.bypass": "", "processor.vad_created": "",
    "experimental.processor.process_duration_max": "ns", "experimental.vad.speech_duration": "ms",
    "processor.output_delay": "",
}
COUNTERS = {
    "experimental.processor.realtime_violations": "",
    "experimental.audio.input_clipping_samples": "{samples}",
    "experimental.audio.output_clipping_samples": "{samples}",
}
REAL_GAUGES = {
    "processor.enhancement_level": "", "experimental.processor.process_duration_avg": "ns",
    "experimental.audio.snr": "dB",
}


def test_final_export_carries_every_instrument(run_python, tmp_path, identity_48k):
    x = clipped_signal()
    with Receiver() as rx:
        info, out = run(run_python, tmp_path, identity_48k, x, 48000, 480, [True, "sess-a", 0],
                        {"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT": rx.endpoint,
                         "OTEL_RESOURCE_ATTRIBUTES": "deployment.environment=test,"
                                                     "service.name=other,team=a%2Cb"})
        requests = rx.wait_for(1)
    # The interval is a minute: the one request is the final export at destruction.
    assert len(requests) == 1
    _, path, headers, request = requests[0]
    assert path == "/v1/metrics" and headers["Content-Type"] == "application/x-protobuf"
    assert resource_of(request) == {"service.name": "qel-sdk", "deployment.environment": "test",
                                    "team": "a,b"}
    assert [sm.scope.name for sm in request.resource_metrics[0].scope_metrics] == ["qel_usage"]
    points = metrics_of(request)
    names = {name for _, name in points}
    # Silence-free noise through the identity network: no residual worth a ratio may remain.
    assert names | {"experimental.audio.snr"} == set(INT_GAUGES) | set(COUNTERS) | set(REAL_GAUGES)
    for (_, name), (metric, point) in points.items():
        attrs = {a.key: a.value.string_value for a in point.attributes}
        assert attrs == {"session.id": "sess-a", "sdk.version": "0.22.0", "model.id": "id-48k"}
        assert metric.description
        kind = metric.WhichOneof("data")
        if name in COUNTERS:
            assert (kind, metric.unit, point.WhichOneof("value")) == ("sum", COUNTERS[name],
                                                                      "as_int")
            assert metric.sum.is_monotonic and metric.sum.aggregation_temporality == 2
        elif name in INT_GAUGES:
            assert (kind, metric.unit, point.WhichOneof("value")) == ("gauge", INT_GAUGES[name],
                                                                      "as_int")
        else:
            assert (kind, metric.unit, point.WhichOneof("value")) == ("gauge", REAL_GAUGES[name],
                                                                      "as_double")

    def value(name):
        return getattr(points[("sess-a", name)][1], points[("sess-a", name)][1].WhichOneof("value"))

    assert value("usage.processed") == len(x) * 1000 // 48000
    assert value("audio.sample_rate") == 48000 and value("audio.frame_size") == 480
    assert value("audio.channels") == 1 and value("processor.bypass") == 0
    assert value("processor.vad_created") == 0 and value("experimental.vad.speech_duration") == 0
    assert value("processor.output_delay") == info["delay"]
    assert value("processor.enhancement_level") == 1.0
    assert value("experimental.audio.input_clipping_samples") == np.count_nonzero(np.abs(x) >= 1)
    assert value("experimental.audio.output_clipping_samples") == np.count_nonzero(
        np.abs(out) >= 1)
    avg = value("experimental.processor.process_duration_avg")
    assert 0 < avg <= value("experimental.processor.process_duration_max")


def test_energy_figures_follow_the_signal(run_python, tmp_path, random_dfn_16k):
    """signal = the enhanced hop, mixture = the input hop aligned with it; hops below the
    threshold's mean power are left out."""
    block = 32
    rng = np.random.default_rng(5)
    x = (0.3 * rng.standard_normal(block * 300)).astype(np.float32)
    x[block * 100:block * 200] = 0.0  # silence: no hop of it may count
    with Receiver() as rx:
        info, out = run(run_python, tmp_path, random_dfn_16k, x, 16000, block, [True, "e", 0],
                        {"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT": rx.endpoint,
                         "QEL_SDK_OTEL_SNR_SPEECH_THRESHOLD": "-30"})
        requests = rx.wait_for(1)
    points = metrics_of(requests[0][3])
    d = info["delay"]
    dry = np.concatenate([np.zeros(d, np.float32), x])[:len(x)].astype(np.float64)
    wet = out.astype(np.float64)
    signal = noise = 0.0
    for k in range(len(x) // block):
        es = np.sum(wet[k * block:(k + 1) * block] ** 2)
        em = np.sum(dry[k * block:(k + 1) * block] ** 2)
        if es / block >= 10 ** (-30 / 10):
            signal += es
            noise += max(em - es, 0.0)
    assert noise > 0
    snr = points[("e", "experimental.audio.snr")][1].as_double
    assert snr == pytest.approx(10 * math.log10(signal / noise), abs=1e-3)


def ten_blocks():
    return (0.1 * np.random.default_rng(0).standard_normal(4800)).astype(np.float32)


@pytest.mark.parametrize(
    "env_value, otel, exported",
    [("1", None, True), ("true", None, False), ("11", None, False), ("1 ", None, False),
     (None, None, False), ("1", [False, None, 0], False), (None, [True, None, 0], True)],
    ids=["one", "word", "eleven", "trailing-space", "unset", "instance-off", "instance-on"],
)
def test_enabling_rules(run_python, tmp_path, identity_48k, env_value, otel, exported):
    with Receiver() as rx:
        run(run_python, tmp_path, identity_48k, ten_blocks(), 48000, 480, otel,
            {"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT": rx.endpoint, "QEL_SDK_OTEL_ENABLE": env_value})
        requests = rx.wait_for(1, timeout=0.5)
    assert (len(requests) > 0) == exported
    if exported and otel is None:
        # A generated session identifier.
        (session, _), *_ = metrics_of(requests[0][3])
        assert len(session) == 36


def test_period_and_jitter(run_python, tmp_path, identity_48k):
    """A 200 ms interval: the first export after 200 to 350 ms, then one every 200 ms."""
    x = ten_blocks()
    x = np.tile(x, 15)  # 150 blocks, 10 ms apart: 1.5 s of processing
    with Receiver() as rx:
        info, _ = run(run_python, tmp_path, identity_48k, x, 48000, 480, [True, "p", 200],
                      {"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT": rx.endpoint}, pause=0.01)
        requests = rx.wait_for(100, timeout=0.3)
    times = [t for t, *_ in requests]
    first = times[0] - info["created"]
    assert 0.19 <= first <= 0.35 + 0.25
    gaps = np.diff(times[:-1])  # the last one is the final export
    assert len(gaps) >= 3
    assert np.all(gaps > 0.1) and np.all(gaps < 0.45)
    # Every periodic export carries the calls of its period (the final one may have none).
    for *_, request in requests[:-1]:
        assert ("p", "usage.processed") in metrics_of(request)


@pytest.mark.parametrize("mode", ["closed", "error", "hang"])
def test_faults_leave_processing_alone(run_python, tmp_path, identity_48k, mode):
    x = np.tile(clipped_signal(10), 5)
    reference = run(run_python, tmp_path, identity_48k, x, 48000, 480, [False, None, 0], {})[1]
    with Receiver("ok" if mode == "closed" else mode) as rx:
        endpoint = rx.endpoint
        if mode == "closed":
            rx.server.server_close()  # nothing listens on the port any more
        info, out = run(run_python, tmp_path, identity_48k, x, 48000, 480, [True, "f", 100],
                        {"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT": endpoint}, pause=0.01)
        requests = rx.wait_for(100, timeout=0.2) if mode != "closed" else []
    np.testing.assert_array_equal(out, reference)
    # Destruction waits for the final export only briefly, and the process exits at once.
    assert info["wall"] < 6.0
    assert info["ended"] - info["created"] < 0.5 * 5 + 0.01 * 50 + 1.5
    if mode == "error":
        # Each period exports again, and the cumulative totals include the failed periods.
        assert len(requests) >= 3
        last = metrics_of(requests[-1][3])
        clipped = last[("f", "experimental.audio.input_clipping_samples")][1].as_int
        assert clipped == np.count_nonzero(np.abs(x) >= 1)
    if mode == "hang":
        assert len(requests) >= 1


@pytest.mark.parametrize(
    "env, content_type, encoding",
    [({"OTEL_EXPORTER_OTLP_PROTOCOL": "http/json"}, "application/json", None),
     ({"OTEL_EXPORTER_OTLP_METRICS_PROTOCOL": "http/json",
       "OTEL_EXPORTER_OTLP_COMPRESSION": "gzip"}, "application/json", "gzip"),
     ({"OTEL_EXPORTER_OTLP_METRICS_COMPRESSION": "gzip"}, "application/x-protobuf", "gzip")],
    ids=["json", "json-gzip", "protobuf-gzip"],
)
def test_encodings(run_python, tmp_path, identity_48k, env, content_type, encoding):
    x = clipped_signal(20)
    with Receiver() as rx:
        run(run_python, tmp_path, identity_48k, x, 48000, 480, [True, "j", 0],
            {"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT": rx.endpoint, **env})
        requests = rx.wait_for(1)
    _, _, headers, request = requests[0]
    assert headers["Content-Type"] == content_type
    assert headers.get("Content-Encoding") == encoding
    points = metrics_of(request)
    assert points[("j", "usage.processed")][1].as_int == 200
    assert points[("j", "experimental.audio.input_clipping_samples")][1].as_int == np.count_nonzero(
        np.abs(x) >= 1)
    assert points[("j", "processor.enhancement_level")][1].as_double == 1.0


def test_endpoint_headers_and_unsupported_compression(run_python, tmp_path, identity_48k):
    with Receiver() as rx:
        base = rx.endpoint[: -len("/v1/metrics")]
        run(run_python, tmp_path, identity_48k, ten_blocks(), 48000, 480, [True, "h", 0],
            {"OTEL_EXPORTER_OTLP_ENDPOINT": base + "/",
             "OTEL_EXPORTER_OTLP_HEADERS": "x-api-key=a%20b, bad%0Aheader=1,x-two=2"})
        requests = rx.wait_for(1)
        assert requests[0][1] == "/v1/metrics"
        assert requests[0][2]["x-api-key"] == "a b" and requests[0][2]["x-two"] == "2"
        # A compression that is not available: no export, processing goes on.
        _, out = run(run_python, tmp_path, identity_48k, ten_blocks(), 48000, 480, [True, "z", 0],
                     {"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT": rx.endpoint,
                      "OTEL_EXPORTER_OTLP_COMPRESSION": "zstd"})
        assert len(rx.wait_for(2, timeout=0.5)) == 1
    assert out.shape == (4800,)


def test_exit_with_a_transfer_in_flight(run_python, identity_48k):
    """The interpreter exits while an export waits on a collector that never answers and the
    processor is still alive: the exit is prompt and clean."""
    code = """
import sys, time, numpy as np, qel_sdk
model = qel_sdk.Model.from_file(sys.argv[1])
p = qel_sdk.Processor(model, qel_sdk.ProcessorConfig(48000, 480),
                      otel_config=qel_sdk.OtelConfig(True, "x", 100))
x = np.zeros(480, np.float32)
for _ in range(40):
    p.process(x)
    time.sleep(0.01)
"""
    with Receiver("hang") as rx:
        t0 = time.time()
        r = run_python(code, env={**BASE_ENV, "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT": rx.endpoint},
                       args=[str(identity_48k)])
        wall = time.time() - t0
        assert len(rx.wait_for(1)) >= 1
    assert r.returncode == 0, r.stderr
    assert wall < 5.0


def test_detector_reports_its_speech(run_python, write_model):
    """A dedicated detector exports vad_created 1 and the duration of the hops it called
    speech, read back here from its decisions after every one-hop call."""
    m = qelmodel.random_model("vad", "dfn_vad", np.random.default_rng(0), all_optional=False,
                              model_id="rand-vad")
    path = write_model(m, "vad.qelmodel")
    code = """
import sys, json, numpy as np, qel_sdk
model = qel_sdk.Model.from_file(sys.argv[1])
v = qel_sdk.Vad(model, qel_sdk.ProcessorConfig(16000, 32),
                otel_config=qel_sdk.OtelConfig(True, "v", 0))
ctx = v.get_context()
x = (0.3 * np.random.default_rng(1).standard_normal(32 * 500)).astype(np.float32)
x[:5] = 1.0
speech = 0
for k in range(500):
    if k == 100:
        ctx.set_parameter(qel_sdk.VadParameter.Sensitivity, 0.0)  # every hop above it
    v.process(x[32 * k:32 * (k + 1)])
    speech += ctx.is_speech_detected()
del v
print(json.dumps([speech, int(np.count_nonzero(np.abs(x) >= 1))]))
"""
    with Receiver() as rx:
        r = run_python(code, env={**BASE_ENV, "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT": rx.endpoint},
                       args=[str(path)])
        assert r.returncode == 0, r.stderr
        requests = rx.wait_for(1)
    speech_hops, clipped = json.loads(r.stdout.strip().splitlines()[-1])
    assert 0 < speech_hops < 500
    points = metrics_of(requests[0][3])
    assert points[("v", "processor.vad_created")][1].as_int == 1
    speech_ms = speech_hops * 32 * 1000 // 16000
    assert points[("v", "experimental.vad.speech_duration")][1].as_int == speech_ms
    assert points[("v", "usage.processed")][1].as_int == 1000
    assert points[("v", "experimental.audio.input_clipping_samples")][1].as_int == clipped
    assert points[("v", "processor.output_delay")][1].as_int > 0


def test_analyzer_reports_its_analysed_duration(run_python, tmp_path):
    """An analyzer pair takes its export settings from the environment and reports the audio
    its analyses covered as the processed duration."""
    export = pytest.importorskip("qelmodel.export")
    path = tmp_path / "crnn.qelmodel"
    export.write_model(export.analysis_preset_model("crnn", 0, 16000), path)
    code = """
import sys, numpy as np, qel_sdk
model = qel_sdk.Model.from_file(sys.argv[1])
collector, analyzer = qel_sdk.analyzer_pair(model)
collector.initialize(qel_sdk.ProcessorConfig(16000, 160))
x = (0.1 * np.random.default_rng(2).standard_normal(160 * 520)).astype(np.float32)
for k in range(520):
    collector.buffer(x[160 * k:160 * (k + 1)])
analyzer.analyze_buffered()
analyzer.analyze_buffered()
del analyzer
"""
    with Receiver() as rx:
        r = run_python(code, env={**BASE_ENV, "QEL_SDK_OTEL_ENABLE": "1",
                                  "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT": rx.endpoint},
                       args=[str(path)])
        assert r.returncode == 0, r.stderr
        requests = rx.wait_for(1)
    points = metrics_of(requests[-1][3])
    processed = [p for (_, name), p in points.items() if name == "usage.processed"]
    # Two analyses of five seconds each.
    assert len(processed) == 1 and processed[0][1].as_int == 10000
