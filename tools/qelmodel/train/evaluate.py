"""Quality and cost of an enhancement container in the engine, for the model card:

    python -m qelmodel.train.evaluate MODEL.qelmodel --clean CLEAN.wav --noisy NOISY.wav \\
        [--corpus DIR --noise NOISE.wav]   # plus synthesised mixtures at 0, 5 and 10 dB

SI-SDR (after aligning by cross-correlation within +-20 ms), PESQ wide-band at 16 kHz (PyPI
`pesq`) and STOI (PyPI `pystoi`), for the unprocessed input and for the model with and without
its smart mixer; the per-hop cost is the median time of one 10 ms `process` call on one
thread."""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import tempfile
import time

import numpy as np


def _resample(x: np.ndarray, rate: int, to: int) -> np.ndarray:
    import soundfile as sf
    with tempfile.TemporaryDirectory() as d:
        a, b = os.path.join(d, "a.wav"), os.path.join(d, "b.wav")
        sf.write(a, x, rate, subtype="FLOAT")
        subprocess.run(["sox", "-q", "-V1", a, "-r", str(to), b, "rate", "-v", str(to)], check=True)
        return sf.read(b, dtype="float32")[0]


def align(est: np.ndarray, ref: np.ndarray, rate: int, max_s: float = 0.02) -> np.ndarray:
    """`est` shifted by the lag (within +-max_s) that maximises its correlation with `ref`."""
    n = len(ref)
    size = 1 << (2 * n - 1).bit_length()
    xc = np.fft.irfft(np.fft.rfft(est, size) * np.conj(np.fft.rfft(ref, size)), size)
    m = int(max_s * rate)
    lags = np.concatenate([np.arange(0, m + 1), np.arange(-m, 0)])
    lag = int(lags[np.argmax(xc[lags])])
    return np.roll(est, -lag) if lag >= 0 else np.concatenate([np.zeros(-lag), est[:lag]])


def si_sdr(est: np.ndarray, ref: np.ndarray) -> float:
    est, ref = est.astype(np.float64), ref.astype(np.float64)
    a = np.dot(est, ref) / (np.dot(ref, ref) + 1e-12)
    t = a * ref
    return float(10 * np.log10(np.sum(t ** 2) / (np.sum((est - t) ** 2) + 1e-12)))


def scores(est: np.ndarray, ref: np.ndarray, rate: int) -> dict:
    from pesq import pesq
    from pystoi import stoi
    est = align(est, ref, rate)
    e16, r16 = _resample(est, rate, 16000), _resample(ref, rate, 16000)
    k = min(len(e16), len(r16))
    return dict(si_sdr=si_sdr(est, ref), pesq_wb=float(pesq(16000, r16[:k], e16[:k], "wb")),
                stoi=float(stoi(ref, est, rate, extended=False)))


def enhance(model_path: str, x: np.ndarray, smart_mixer: bool = True) -> tuple[np.ndarray, float]:
    """(output aligned with x, median seconds per 480-sample hop)."""
    if smart_mixer:
        os.environ.pop("QEL_SKIP_MODEL_POSTPROCESSING", None)
    else:
        os.environ["QEL_SKIP_MODEL_POSTPROCESSING"] = "1"
    os.environ["QEL_NUM_THREADS"] = "1"
    import qel_sdk
    model = qel_sdk.Model.from_file(model_path)
    proc = qel_sdk.Processor(model, qel_sdk.ProcessorConfig(48000, 480))
    delay = proc.get_context().get_audio_delay()
    padded = np.concatenate([x, np.zeros(delay + 480, np.float32)]).astype(np.float32)
    out, times = [], []
    for i in range(0, len(padded) - 479, 480):
        t = time.perf_counter_ns()
        out.append(proc.process(padded[i:i + 480]))
        times.append(time.perf_counter_ns() - t)
    os.environ.pop("QEL_SKIP_MODEL_POSTPROCESSING", None)
    y = np.concatenate(out)[delay:delay + len(x)]
    return y, float(np.median(times)) / 1e9


def mixtures(corpus_dir: str, noise_path: str, snrs=(0, 5, 10), count: int = 4, seed: int = 5):
    """Held-out synthesised utterances mixed with the noise file at each SNR."""
    from ..data import Corpus
    from ..data.mix import load_wav
    corpus = Corpus.load(corpus_dir)
    _, held = corpus.split()
    noise = load_wav(noise_path, corpus.rate)
    rng = np.random.default_rng(seed)
    for snr in snrs:
        for i in rng.choice(held, count, replace=False):
            clean, _ = corpus.utterance(int(i))
            clean = 0.1 * clean / (np.sqrt(np.mean(clean ** 2)) + 1e-9)
            start = int(rng.integers(len(noise)))
            nz = np.tile(noise, len(clean) // len(noise) + 2)[start:start + len(clean)]
            nz = nz * np.sqrt(np.mean(clean ** 2) / np.mean(nz ** 2) / 10 ** (snr / 10))
            yield snr, clean.astype(np.float32), (clean + nz).astype(np.float32)


def main(argv=None) -> int:
    import soundfile as sf
    ap = argparse.ArgumentParser(prog="python -m qelmodel.train.evaluate")
    ap.add_argument("model")
    ap.add_argument("--clean", required=True)
    ap.add_argument("--noisy", required=True)
    ap.add_argument("--corpus")
    ap.add_argument("--noise")
    ap.add_argument("--json")
    args = ap.parse_args(argv)
    clean, rate = sf.read(args.clean, dtype="float32")
    noisy, _ = sf.read(args.noisy, dtype="float32")
    result = {"file": {"input": scores(noisy, clean, rate)}}
    for label, smart in (("model", False), ("model+smart mixer", True)):
        y, hop = enhance(args.model, noisy, smart)
        result["file"][label] = scores(y, clean, rate)
        result["file"][label]["ms_per_hop"] = hop * 1e3
    if args.corpus and args.noise:
        acc: dict = {}
        for snr, c, n in mixtures(args.corpus, args.noise):
            for label, est in (("input", n), ("model", enhance(args.model, n, False)[0]),
                               ("model+smart mixer", enhance(args.model, n, True)[0])):
                acc.setdefault(f"{snr} dB", {}).setdefault(label, []).append(scores(est, c, rate))
        result["mixtures"] = {snr: {label: {k: float(np.mean([s[k] for s in v])) for k in v[0]}
                                    for label, v in d.items()} for snr, d in acc.items()}
    print(json.dumps(result, indent=1))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(result, f, indent=1)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
