"""Synthetic noises at any rate: coloured (white, pink, brown and between), mains hum with
harmonics, clicks, and babble from other speech. Each returns float32 of unit RMS."""

from __future__ import annotations

from typing import Callable

import numpy as np


def _unit(x: np.ndarray) -> np.ndarray:
    r = float(np.sqrt(np.mean(x.astype(np.float64) ** 2)))
    return (x / r if r > 0 else x).astype(np.float32)


def coloured(n: int, rate: int, rng: np.random.Generator, exponent: float) -> np.ndarray:
    """Power falling as 1/f^exponent (0 white, 1 pink, 2 brown)."""
    f = np.fft.rfftfreq(n, 1 / rate)
    shape = 1.0 / np.maximum(f, 20.0) ** (exponent / 2)
    spec = (rng.standard_normal(len(f)) + 1j * rng.standard_normal(len(f))) * shape
    return _unit(np.fft.irfft(spec, n))


def hum(n: int, rate: int, rng: np.random.Generator) -> np.ndarray:
    base = float(rng.choice([50.0, 60.0])) * rng.uniform(0.995, 1.005)
    t = np.arange(n) / rate
    x = np.zeros(n)
    for h in range(1, int(min(40, rate / 2 / base))):
        amp = rng.uniform(0.1, 1.0) / h ** rng.uniform(0.5, 1.5)
        x += amp * np.sin(2 * np.pi * base * h * t + rng.uniform(0, 2 * np.pi))
    return _unit(x + 0.05 * coloured(n, rate, rng, 1.0))


def clicks(n: int, rate: int, rng: np.random.Generator) -> np.ndarray:
    """Sparse decaying bursts (keyboard, crackle), a few to a few tens a second."""
    x = np.zeros(n)
    count = max(1, int(n / rate * rng.uniform(2, 30)))
    length = int(0.004 * rate)
    env = np.exp(-np.arange(length) / (0.0007 * rate))
    for pos in rng.integers(0, max(1, n - length), count):
        x[pos:pos + length] += rng.uniform(0.2, 1.0) * env * rng.standard_normal(length)
    return _unit(x + 0.01 * coloured(n, rate, rng, 0.0))


def babble(n: int, rate: int, rng: np.random.Generator,
           speech: Callable[[np.random.Generator, int], np.ndarray] | None) -> np.ndarray:
    """4-10 talkers mixed; without a speech source, speech-shaped modulated noise."""
    if speech is None:
        env = np.repeat(rng.uniform(0.2, 1.0, n // int(0.2 * rate) + 2), int(0.2 * rate))[:n]
        return _unit(coloured(n, rate, rng, 1.5) * env)
    x = np.zeros(n)
    for _ in range(int(rng.integers(4, 11))):
        x += _unit(speech(rng, n) + 1e-6) * rng.uniform(0.5, 1.0)
    return _unit(x)


NOISE_KINDS = ("white", "pink", "brown", "coloured", "hum", "clicks", "babble")


def make_noise(kind: str, n: int, rate: int, rng: np.random.Generator,
               speech: Callable[[np.random.Generator, int], np.ndarray] | None = None
               ) -> np.ndarray:
    if kind == "white":
        return coloured(n, rate, rng, 0.0)
    if kind == "pink":
        return coloured(n, rate, rng, 1.0)
    if kind == "brown":
        return coloured(n, rate, rng, 2.0)
    if kind == "coloured":
        return coloured(n, rate, rng, rng.uniform(-0.5, 2.5))
    if kind == "hum":
        return hum(n, rate, rng)
    if kind == "clicks":
        return clicks(n, rate, rng)
    if kind == "babble":
        return babble(n, rate, rng, speech)
    raise ValueError(f"unknown noise kind {kind!r}; one of {NOISE_KINDS}")
