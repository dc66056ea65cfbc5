"""Cost of the voice-activity detector per 10 ms of audio, against the detector most users pick
today, measured in one run, interleaved:

- engine: `qel_sdk.Vad.process` on 10 ms blocks (one hop each) of a realistic random-weight
  detector network (the exporter's "full" preset: 64 channels, hidden 256, one frame of
  look-ahead), at 16 kHz and 48 kHz, timed per call from Python (transform, network and
  decision included);
- peer: silero-vad's packaged ONNX model through onnxruntime with one intra-op thread, on
  16 kHz chunks of 512 samples (32 ms, with its 64 samples of context), timed per call and
  divided to 10 ms of audio.

    .venv/bin/python bench/bench_vad.py [--rounds 15] [--seconds 3]

Installs the peer into the venv when it is missing (silero-vad without its PyTorch
dependencies, since only its ONNX file is used, and onnxruntime).
"""

from __future__ import annotations

import argparse
import importlib.util
import platform
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))

import qel_sdk  # noqa: E402
from host import machine  # noqa: E402
from qelmodel.export import preset_vad_model, with_measured_arenas, write_model  # noqa: E402

PEER_CHUNK = 512
PEER_CONTEXT = 64


def ensure_peer():
    if importlib.util.find_spec("onnxruntime") is None:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "onnxruntime"], check=True)
    if importlib.util.find_spec("silero_vad") is None:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--no-deps", "silero-vad"],
                       check=True)
    import onnxruntime as ort

    spec = importlib.util.find_spec("silero_vad")
    onnx_path = Path(spec.origin).parent / "data" / "silero_vad.onnx"
    options = ort.SessionOptions()
    options.intra_op_num_threads = 1
    options.inter_op_num_threads = 1
    session = ort.InferenceSession(str(onnx_path), options, providers=["CPUExecutionProvider"])
    return session, spec.submodule_search_locations[0]


def speech_like(seconds: float, rate: int) -> np.ndarray:
    rng = np.random.default_rng(1)
    t = np.arange(int(seconds * rate)) / rate
    voiced = sum(np.sin(2 * np.pi * f * t) / k for k, f in enumerate((170, 340, 510, 880), 1))
    envelope = (np.sin(2 * np.pi * 1.3 * t) > 0).astype(np.float64)
    return (0.3 * envelope * voiced + 0.02 * rng.standard_normal(len(t))).astype(np.float32)


class Ours:
    def __init__(self, preset: str, rate: int, folder: Path):
        path = folder / f"vad-{preset}-{rate}.qelmodel"
        write_model(with_measured_arenas(preset_vad_model(preset, seed=0, sample_rate=rate)),
                    path)
        self.model = qel_sdk.Model.from_file(path)
        self.weights = qel_sdk._qel_sdk._model_info(self.model)["weights"]
        self.config = qel_sdk.ProcessorConfig.optimal(self.model, rate)
        self.vad = qel_sdk.Vad(self.model, self.config)
        self.rate = rate

    def time_blocks(self, audio: np.ndarray) -> list[float]:
        """Seconds per call, each call one 10 ms block."""
        b = self.config.block_size
        blocks = [audio[i:i + b] for i in range(0, len(audio) - b + 1, b)]
        process = self.vad.process
        clock = time.perf_counter_ns
        out = []
        for block in blocks:
            t0 = clock()
            process(block)
            out.append((clock() - t0) * 1e-9)
        return out


class Peer:
    def __init__(self, session):
        self.session = session
        self.state = np.zeros((2, 1, 128), dtype=np.float32)
        self.sr = np.array(16000, dtype=np.int64)
        self.context = np.zeros((1, PEER_CONTEXT), dtype=np.float32)

    def time_chunks(self, audio: np.ndarray) -> list[float]:
        """Seconds per call, each call one 32 ms chunk."""
        run = self.session.run
        clock = time.perf_counter_ns
        out = []
        for i in range(0, len(audio) - PEER_CHUNK + 1, PEER_CHUNK):
            x = np.concatenate([self.context, audio[None, i:i + PEER_CHUNK]], axis=1)
            t0 = clock()
            prob, self.state = run(None, {"input": x, "state": self.state, "sr": self.sr})
            out.append((clock() - t0) * 1e-9)
            self.context = x[:, -PEER_CONTEXT:]
        return out


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--seconds", type=float, default=3.0, help="audio per round and detector")
    ap.add_argument("--presets", nargs="+", default=["full", "mid"],
                    help="exporter presets of the detector network to time")
    args = ap.parse_args(argv)

    session, _ = ensure_peer()
    rates = (16000, 48000)
    with tempfile.TemporaryDirectory() as tmp:
        ours = {(p, r): Ours(p, r, Path(tmp)) for p in args.presets for r in rates}
        peer = Peer(session)
        audio = {rate: speech_like(args.seconds, rate) for rate in rates}
        samples = {f"engine {p} {r // 1000} kHz": [] for p, r in ours}
        samples["peer 16 kHz"] = []
        # Warm-up, then interleaved rounds so that machine drift hits all alike.
        for (p, r), detector in ours.items():
            detector.time_blocks(audio[r][: r // 10])
        peer.time_chunks(audio[16000][:2048])
        for _ in range(args.rounds):
            for (p, r), detector in ours.items():
                samples[f"engine {p} {r // 1000} kHz"] += detector.time_blocks(audio[r])
            samples["peer 16 kHz"] += [t * 10 / 32 for t in peer.time_chunks(audio[16000])]
        weights = {p: ours[(p, 16000)].weights for p in args.presets}

    print(f"machine: {machine()}")
    print(f"python {platform.python_version()}, one thread each, medians over "
          f"{args.rounds} rounds of {args.seconds:g} s")
    print("weights: " + ", ".join(f"{p} {w:,}" for p, w in weights.items()) + "\n")
    peer_median = statistics.median(samples["peer 16 kHz"])
    print("| detector | per 10 ms of audio (median) | p99 | real-time factor | vs peer |")
    print("| --- | --- | --- | --- | --- |")
    for name, values in samples.items():
        m = statistics.median(values)
        p99 = float(np.percentile(values, 99))
        print(f"| {name} | {m * 1e6:.1f} µs | {p99 * 1e6:.1f} µs | {m / 0.01:.4f} | "
              f"{m / peer_median:.2f}× |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
