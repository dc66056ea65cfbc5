"""Mixtures for training: utterances placed with pauses between them, optionally reverberated,
plus one or two noises (recorded ones from a noise bank, synthetic, babble, or a recorded
noise file) at a random SNR, at a random level. Targets are the speech at the same level (when
reverberated, its direct path and early reflections, or with `dereverb=False` the whole room);
labels say per 10 ms frame where speech is active."""

from __future__ import annotations

import subprocess
import tempfile
from dataclasses import dataclass

import numpy as np

from .corpus import Corpus
from .noise import NOISE_KINDS, make_noise
from .rooms import convolve, early_part, room_impulse
from .tts import read_wav


def load_wav(path: str, rate: int) -> np.ndarray:
    """A mono float32 file at `rate` (resampled with sox when it is at another)."""
    x, sr = read_wav(path)
    if sr == rate:
        return x
    with tempfile.NamedTemporaryFile(suffix=".wav") as tmp:
        subprocess.run(["sox", "-q", path, "-r", str(rate), "-b", "32", "-e", "floating-point",
                        tmp.name, "rate", "-v", str(rate)], check=True)
        return read_wav(tmp.name)[0]


def _frames_spectra(x: np.ndarray, fft: int) -> np.ndarray:
    """Spectra [frames, fft // 2 + 1] of periodic-Hann frames at quarter hops, zero-padded
    at the end to whole frames."""
    hop = fft // 4
    n = len(x)
    frames = max(1, -(-(n - fft) // hop) + 1) if n > fft else 1
    pad = np.zeros((frames - 1) * hop + fft, np.float64)
    pad[:n] = x
    idx = np.arange(fft)[None, :] + hop * np.arange(frames)[:, None]
    return np.fft.rfft(pad[idx] * np.hanning(fft + 1)[:fft], axis=1)


def _overlap_add(spec: np.ndarray, fft: int, n: int) -> np.ndarray:
    """The first n samples of `_frames_spectra`'s inverse: windowed frames overlap-added."""
    hop = fft // 4
    frames = spec.shape[0]
    win = np.hanning(fft + 1)[:fft]
    idx = np.arange(fft)[None, :] + hop * np.arange(frames)[:, None]
    out = np.zeros((frames - 1) * hop + fft, np.float64)
    np.add.at(out, idx, np.fft.irfft(spec, fft, axis=1) * win)
    return out[:n] / 1.5  # the squared Hann window at quarter hops sums to 1.5


def breathy(x: np.ndarray, rate: int, rng: np.random.Generator, level_db: float,
            fft: int = 1024) -> np.ndarray:
    """`x` plus a whispered copy of itself `level_db` below it: its own short-time magnitudes
    above about 1.5 kHz with random phases. Real voices carry aspiration and frication noise
    that follows the speech's envelope; synthesised ones carry little, and a network trained
    only on them learns to remove that part of real speech."""
    mag = np.abs(_frames_spectra(x, fft))
    f = np.fft.rfftfreq(fft, 1 / rate)
    mag *= np.clip((f - 1000.0) / 1000.0, 0.0, 1.0)
    w = _overlap_add(mag * np.exp(2j * np.pi * rng.random(mag.shape)), fft, len(x))
    px, pw = float(np.mean(x.astype(np.float64) ** 2)), float(np.mean(w ** 2))
    if px <= 0 or pw <= 0:
        return x
    return (x + w * np.sqrt(px / pw * 10 ** (level_db / 10))).astype(np.float32)


def band_limit(x: np.ndarray, rate: int, edge_hz: float, fade_hz: float = 150.0) -> np.ndarray:
    """`x` with everything above `edge_hz` removed (a raised-cosine ramp over the `fade_hz`
    below it): the speech as recorded, without the corpus's band extension."""
    if edge_hz <= 0 or edge_hz >= rate / 2:
        return x
    spec = np.fft.rfft(x)
    f = np.fft.rfftfreq(len(x), 1 / rate)
    keep = np.clip((edge_hz - f) / fade_hz, 0.0, 1.0)
    keep = np.sin(0.5 * np.pi * keep) ** 2
    return np.fft.irfft(spec * keep, len(x)).astype(np.float32)


def noise_extend(x: np.ndarray, rate: int, edge_hz: float, rng: np.random.Generator,
                 top_hz: float = 20000.0, fft: int = 512) -> np.ndarray:
    """`x` band-limited at `edge_hz` with the band above it refilled by noise: per short frame,
    random phases at the level of the half octave below the edge, falling by a random 4-16 dB
    per octave. Real speech above 8-10 kHz is mostly frication and breath, noise whose
    envelope follows the band below; a copy of the band below carries its harmonics up."""
    if edge_hz <= 0 or edge_hz >= min(top_hz, rate / 2):
        return x
    base = band_limit(x, rate, edge_hz)
    mag = np.abs(_frames_spectra(base, fft))
    f = np.fft.rfftfreq(fft, 1 / rate)
    ref_band = (f >= edge_hz / np.sqrt(2)) & (f < edge_hz - 150.0)
    if not ref_band.any():
        return base
    ref = np.sqrt(np.mean(mag[:, ref_band] ** 2, axis=1, keepdims=True))
    octaves = np.log2(np.maximum(f, 1.0) / edge_hz)
    tilt = 10 ** (-(rng.uniform(0, 6) + rng.uniform(4, 16) * np.maximum(octaves, 0)) / 20)
    shape = tilt * np.clip((f - (edge_hz - 150.0)) / 150.0, 0, 1) * (f <= top_hz)
    spec = ref * shape * np.exp(2j * np.pi * rng.random(mag.shape))
    return (base + _overlap_add(spec, fft, len(x))).astype(np.float32)


@dataclass
class Example:
    noisy: np.ndarray  # float32 [n]
    target: np.ndarray  # float32 [n]
    speech: np.ndarray  # uint8 [n // hop], hop = 10 ms
    snr_db: float
    edge_hz: float = 0.0  # lowest band edge of the real content of its utterances (0: full band)


class Mixer:
    def __init__(self, corpus: Corpus, utterances: list[int] | None = None, *,
                 noise_files: list[str] = (), rir_files: list[str] = (),
                 snr_db: tuple[float, float] = (-5.0, 20.0), reverb_p: float = 0.3,
                 noise_only_p: float = 0.05, clean_p: float = 0.03,
                 level_db: tuple[float, float] = (-40.0, -12.0),
                 noise_bank: str | None = None, bank_p: float = 0.6, dereverb: bool = True,
                 breath_p: float = 0.0, breath_db: tuple[float, float] = (-24.0, -10.0),
                 extend_p: float = 1.0, noise_extend_p: float = 0.0, bank_weights: dict[str, float] | None = None):
        self.corpus, self.rate, self.hop = corpus, corpus.rate, corpus.hop
        self.bank = None
        if noise_bank:
            from .recorded import NoiseBank
            self.bank = NoiseBank.load(noise_bank)
            if bank_weights:
                self.bank.weight_kinds(bank_weights)
            if self.bank.rate != self.rate:
                raise ValueError(f"noise bank at {self.bank.rate} Hz for a {self.rate} Hz corpus")
        self.bank_p = bank_p
        self.dereverb = dereverb
        self.breath_p, self.breath_db = breath_p, breath_db
        self.extend_p, self.noise_extend_p = extend_p, noise_extend_p
        self.utterances = list(range(len(corpus.index))) if utterances is None else utterances
        self.noise_files = [load_wav(p, self.rate) for p in noise_files]
        self.rirs = [r / np.sqrt(np.sum(r ** 2)) for r in (load_wav(p, self.rate)
                                                          for p in rir_files)]
        self.snr_db, self.reverb_p = snr_db, reverb_p
        self.noise_only_p, self.clean_p, self.level_db = noise_only_p, clean_p, level_db

    def _speech_track(self, rng, n: int) -> tuple[np.ndarray, np.ndarray, float]:
        """Utterances end to end with pauses of 0-1.5 s, starting at a random point; with the
        lowest band edge among them (0 when every one is full band)."""
        frames = n // self.hop
        x = np.zeros(frames * self.hop, np.float32)
        lab = np.zeros(frames, np.uint8)
        edge = np.inf
        pos = -int(rng.uniform(0, 1.0) * self.rate) // self.hop * self.hop
        pos = int(rng.uniform(0, 0.6) * self.rate) // self.hop * self.hop if rng.random() < 0.5 \
            else pos
        while pos < len(x):
            i = int(rng.choice(self.utterances))
            u, ul = self.corpus.utterance(i)
            u_edge = float(self.corpus.index[i].get("edge_hz") or 0.0)
            if self.extend_p < 1.0:
                # A network that only ever hears one kind of upper band learns it as the mark
                # of speech and removes real speech, whose upper band is unlike it: the
                # corpus's extension, a noise extension, or none.
                r = rng.random()
                if r >= self.extend_p + self.noise_extend_p:
                    u = band_limit(u, self.rate, u_edge)
                elif r >= self.extend_p:
                    u = noise_extend(u, self.rate, u_edge, rng)
            u = u * 10 ** (rng.uniform(-6, 0) / 20)  # level changes between utterances
            a, b = max(pos, 0), min(pos + len(u), len(x))
            if b > a:
                x[a:b] += u[a - pos:b - pos]
                fa, fb = a // self.hop, b // self.hop
                lab[fa:fb] |= ul[(a - pos) // self.hop:(a - pos) // self.hop + fb - fa]
                edge = min(edge, u_edge or np.inf)
            pos += len(u) + int(rng.uniform(0.0, 1.5) * self.rate) // self.hop * self.hop
        return x, lab, (0.0 if edge >= self.rate / 2 else edge)

    def babble_source(self, rng, n: int) -> np.ndarray:
        return self._speech_track(rng, n)[0][:n]

    def _one_noise(self, rng, n: int) -> np.ndarray:
        if self.bank is not None and rng.random() < self.bank_p:
            return self.bank.segment(rng, n)
        return make_noise(str(rng.choice(NOISE_KINDS)), n, self.rate, rng, self.babble_source)

    def _noise(self, rng, n: int) -> np.ndarray:
        if self.bank is not None:
            noise = self._one_noise(rng, n)
        elif self.noise_files and rng.random() < 0.35:
            src = self.noise_files[int(rng.integers(len(self.noise_files)))]
            reps = -(-n // len(src)) + 1
            start = int(rng.integers(len(src)))
            noise = np.tile(src, reps)[start:start + n]
            noise = noise / (np.sqrt(np.mean(noise ** 2)) + 1e-9)
        else:
            kind = str(rng.choice(NOISE_KINDS))
            noise = make_noise(kind, n, self.rate, rng, self.babble_source)
        if rng.random() < 0.3:  # a second noise underneath
            if self.bank is not None:
                noise = noise + 10 ** (rng.uniform(-20, -3) / 20) * self._one_noise(rng, n)
            else:
                kind = str(rng.choice(NOISE_KINDS))
                noise = noise + 10 ** (rng.uniform(-20, -3) / 20) * make_noise(
                    kind, n, self.rate, rng, self.babble_source)
        if rng.random() < 0.3:  # slowly wandering level
            knots = rng.uniform(-6, 6, 6)
            env = 10 ** (np.interp(np.arange(n), np.linspace(0, n, 6), knots) / 20)
            noise = noise * env
        return noise.astype(np.float32)

    def example(self, rng: np.random.Generator, seconds: float) -> Example:
        n = int(round(seconds * self.rate)) // self.hop * self.hop
        speech, lab, edge = self._speech_track(rng, n)
        if self.breath_p and rng.random() < self.breath_p:
            speech = breathy(speech, self.rate, rng, float(rng.uniform(*self.breath_db)))
        target = speech
        if rng.random() < self.reverb_p:
            h = (self.rirs[int(rng.integers(len(self.rirs)))]
                 if self.rirs and rng.random() < 0.2 else room_impulse(self.rate, rng))
            speech = convolve(speech, h)
            # without dereverberation the room stays in the target: only noise is removed
            target = convolve(target, early_part(h, self.rate)) if self.dereverb else speech
        r = rng.random()
        if r < self.noise_only_p:
            speech, target, lab = 0 * speech, 0 * target, 0 * lab
        noise = self._noise(rng, n)
        snr = float(rng.uniform(*self.snr_db))
        if r >= self.noise_only_p and r < self.noise_only_p + self.clean_p:
            noise = 0 * noise
            snr = float("inf")
        p_s = float(np.mean(speech.astype(np.float64) ** 2))
        p_n = float(np.mean(noise.astype(np.float64) ** 2))
        if p_s > 0 and p_n > 0:
            noise = noise * np.sqrt(p_s / p_n / 10 ** (snr / 10))
        elif p_n > 0:
            noise = noise * np.sqrt(1e-3 / p_n)
        noisy = speech + noise
        level = 10 ** (rng.uniform(*self.level_db) / 20)
        rms = float(np.sqrt(np.mean(noisy.astype(np.float64) ** 2))) + 1e-9
        g = level / rms
        peak = float(np.max(np.abs(noisy))) * g
        if peak > 0.99:
            g *= 0.99 / peak
        return Example((noisy * g).astype(np.float32), (target * g).astype(np.float32),
                       lab, snr, edge)
