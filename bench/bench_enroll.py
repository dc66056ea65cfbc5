"""Cost of speaker enrollment per second of audio and how it grows with the length enrolled,
against the PyTorch reference network on the same weights, measured in one run, interleaved:

- engine: `qel_sdk.Enroller.enroll` on 1, 3, 10 and 30 s of 16 kHz audio with the exporter's
  speaker preset (the real layer sizes: 1024/3072 channels, 10 ms hops, up to 30 s), framing
  and network included; also the time to create the enroller (binding sizes its arenas by one
  pass over a full 30 s enrollment);
- peer: the torch reference module (float32, `torch.set_num_threads(1)`, no autograd) on the
  same frames, the framing excluded.

    .venv/bin/python bench/bench_enroll.py [--rounds 5] [--lengths 1 3 10 30]
"""

from __future__ import annotations

import argparse
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))

import qel_sdk  # noqa: E402
from host import machine  # noqa: E402


def speech_like(seconds: float, rate: int) -> np.ndarray:
    rng = np.random.default_rng(1)
    t = np.arange(int(seconds * rate)) / rate
    voiced = sum(np.sin(2 * np.pi * f * t) / k for k, f in enumerate((140, 280, 420, 1100), 1))
    level = 0.2 * (1.2 + np.sin(2 * np.pi * 1.3 * t))
    return (level * (voiced + 0.3 * rng.standard_normal(t.size))).astype(np.float32)


def timed(fn) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--lengths", type=float, nargs="+", default=[1, 3, 10, 30])
    args = ap.parse_args(argv)

    import torch

    from qelmodel import oracle_titanet as ot
    from qelmodel.export import titanet_preset_model, with_measured_arenas, write_model
    from qelmodel.reference.dfn import noise_spectra
    from qelmodel.reference.titanet import random_titanet

    torch.set_num_threads(1)
    rate = 16000
    model = with_measured_arenas(titanet_preset_model(0, rate))
    stft = model.metadata.stft
    # The peer: the same weights in the torch reference (built again from the same seed).
    rng = np.random.default_rng(0)
    fft, hop, win = stft.fft_size, stft.hop_size, stft.window_size
    net = random_titanet(fft // 2 + 1, noise_spectra(fft, hop, 200, rng), rng).float()

    with tempfile.TemporaryDirectory() as d:
        path = Path(d) / "titanet.qelmodel"
        write_model(model, path)
        loaded = qel_sdk.Model.from_file(path)
        created = []
        for _ in range(2):
            created.append(timed(lambda: qel_sdk.Enroller(loaded)))
        enroller = qel_sdk.Enroller(loaded)

    print(f"machine: {machine()}")
    print(f"speaker preset at {rate} Hz, fft {fft}, window {win}, hop {hop}; "
          f"median of {args.rounds} rounds")
    print(f"create Enroller (arena sizing over {model.metadata.enrollment_frames} frames): "
          f"{statistics.median(created) * 1e3:.0f} ms")
    print(f"{'seconds':>8} {'engine ms':>10} {'ms per s':>9} {'torch ms':>9} {'ratio':>6}")
    for seconds in args.lengths:
        audio = speech_like(seconds, rate)
        spectra = torch.from_numpy(ot.enrollment_spectra(audio, rate, rate, fft, win, hop)
                                   .astype(np.float32))
        ours, peer = [], []
        enroller.enroll(audio, rate)  # warm
        for _ in range(args.rounds):
            ours.append(timed(lambda: enroller.enroll(audio, rate)))
            with torch.no_grad():
                peer.append(timed(lambda: net(spectra)))
        o, p = statistics.median(ours), statistics.median(peer)
        print(f"{seconds:>8g} {o * 1e3:>10.1f} {o * 1e3 / seconds:>9.1f} {p * 1e3:>9.1f} "
              f"{o / p:>6.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
