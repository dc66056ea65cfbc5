"""Room impulse responses simulated statistically: a direct path, sparse early reflections
and a diffuse tail of noise decaying with a reverberation time that falls with frequency."""

from __future__ import annotations

import numpy as np


def room_impulse(rate: int, rng: np.random.Generator, rt60: float | None = None) -> np.ndarray:
    rt60 = float(rng.uniform(0.15, 1.0) if rt60 is None else rt60)
    n = int(min(1.2 * rt60, 1.0) * rate) + 1
    t = np.arange(n) / rate
    h = np.zeros(n)
    h[0] = 1.0
    # early reflections within the first 50 ms
    for _ in range(int(rng.integers(4, 12))):
        d = rng.uniform(0.002, 0.05)
        h[int(d * rate)] += rng.uniform(-0.7, 0.7) * np.exp(-6.9 * d / rt60)
    # diffuse tail in three bands, the high one decaying faster
    tail = np.zeros(n)
    f = np.fft.rfftfreq(n, 1 / rate)
    for lo, hi, scale in ((0, 1000, 1.0), (1000, 4000, 0.8), (4000, rate / 2 + 1, 0.55)):
        noise = rng.standard_normal(n)
        spec = np.fft.rfft(noise)
        spec[(f < lo) | (f >= hi)] = 0
        band = np.fft.irfft(spec, n)
        tail += band * np.exp(-6.9 * t / (rt60 * scale))
    onset = int(rng.uniform(0.003, 0.01) * rate)
    tail[:onset] = 0
    drr = 10 ** (rng.uniform(-6, 6) / 20)  # direct-to-reverberant ratio
    tail *= 1.0 / (drr * np.sqrt(np.sum(tail ** 2)) + 1e-12)
    h += tail
    return (h / np.sqrt(np.sum(h ** 2))).astype(np.float32)


def early_part(h: np.ndarray, rate: int, seconds: float = 0.05) -> np.ndarray:
    """The direct path and the reflections of the first `seconds`, faded out: the target a
    dereverberating enhancer is trained towards."""
    n = int(seconds * rate)
    out = h.copy()
    fade = min(n, len(h))
    out[fade:] = 0
    ramp = int(0.005 * rate)
    if fade > ramp:
        out[fade - ramp:fade] *= np.linspace(1, 0, ramp)
    return out


def convolve(x: np.ndarray, h: np.ndarray) -> np.ndarray:
    n = len(x) + len(h) - 1
    size = 1 << (n - 1).bit_length()
    y = np.fft.irfft(np.fft.rfft(x, size) * np.fft.rfft(h, size), size)[:len(x)]
    return y.astype(np.float32)
