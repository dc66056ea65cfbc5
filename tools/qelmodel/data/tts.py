"""Speech from the Debian text-to-speech voices, made less flat with sox (pitch, tempo), a
random equaliser and, above the voice's band edge, spectral translation of its upper band.

The voices are band-limited (their native rate's Nyquist, and little energy above 4-8 kHz
anyway); a model trained on them as they are would learn to remove everything real speech has
above that. `extend_band` fills the missing band with copies of the top octave translated
upwards and attenuated, which keeps their time envelope (fricatives and bursts stay where they
are), so the targets carry speech-like energy up to 20 kHz.
"""

from __future__ import annotations

import os
import subprocess
import tempfile
from dataclasses import dataclass

import numpy as np


@dataclass(frozen=True)
class Voice:
    name: str
    engine: str  # "festival" | "flite" | "espeak"
    arg: str  # festival voice function, flite voice, espeak voice+variant
    native_rate: int


_ESPEAK_VARIANTS = ["m1", "m2", "m3", "m4", "m5", "m7", "f1", "f2", "f3", "f4", "f5",
                    "klatt", "klatt4", "Andy", "Annie", "david", "linda", "steph", "paul",
                    "robert", "max", "michel", "edward", "shelby", "quincy", "travis"]
_ESPEAK_BASES = ["en-us", "en-gb", "en-gb-scotland", "en-gb-x-rp", "en-029", "en-gb-x-gbcwmd"]

VOICES: tuple[Voice, ...] = (
    (Voice("festival-slt-hts", "festival", "voice_cmu_us_slt_arctic_hts", 32000),
     Voice("festival-kal", "festival", "voice_kal_diphone", 16000),
     Voice("festival-ked", "festival", "voice_ked_diphone", 16000))
    + tuple(Voice(f"flite-{v}", "flite", v, r)
            for v, r in (("kal", 8000), ("kal16", 16000), ("awb", 16000), ("rms", 16000),
                         ("slt", 16000)))
    + tuple(Voice(f"espeak-{b}+{v}", "espeak", f"{b}+{v}", 22050)
            for b in _ESPEAK_BASES for v in _ESPEAK_VARIANTS)
)

# Share of the utterances per engine, spread evenly over its voices; the HTS voice is the
# most natural and gets a quarter of all speech.
_ENGINE_SHARE = {"festival-hts": 0.25, "festival": 0.15, "flite": 0.2, "espeak": 0.4}


def _group(v: Voice) -> str:
    return "festival-hts" if v.engine == "festival" and "hts" in v.name else v.engine


_GROUP_SIZE = {g: sum(1 for v in VOICES if _group(v) == g) for g in _ENGINE_SHARE}
VOICE_WEIGHTS = np.array([_ENGINE_SHARE[_group(v)] / _GROUP_SIZE[_group(v)] for v in VOICES])
VOICE_WEIGHTS = VOICE_WEIGHTS / VOICE_WEIGHTS.sum()


def _run(cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=120, **kw)


def sox_to_rate(src: str, dst: str, rate: int, effects: list[str]) -> None:
    """`src` through sox `effects` into 32-bit float at `rate` (high-quality resampling)."""
    _run(["sox", "-q", src, "-r", str(rate), "-b", "32", "-e", "floating-point", dst]
         + effects + ["rate", "-v", str(rate)])


def _raw_tts(voice: Voice, text: str, path: str, rng: np.random.Generator):
    if voice.engine == "festival":
        txt = path + ".txt"
        with open(txt, "w") as f:
            f.write(text)
        _run(["text2wave", "-eval", f"({voice.arg})", "-o", path, txt])
    elif voice.engine == "flite":
        _run(["flite", "-voice", voice.arg, "-t", text, "-o", path])
    else:
        speed = int(rng.integers(130, 200))
        pitch = int(rng.integers(25, 75))
        _run(["espeak-ng", "-v", voice.arg, "-s", str(speed), "-p", str(pitch), "-w", path,
              text])


def read_wav(path: str) -> tuple[np.ndarray, int]:
    import soundfile as sf
    x, sr = sf.read(path, dtype="float32", always_2d=True)
    return x.mean(axis=1), int(sr)


def extend_band(x: np.ndarray, rate: int, edge_hz: float, rng: np.random.Generator,
                top_hz: float = 20000.0, fade_hz: float = 150.0) -> np.ndarray:
    """Fills (edge_hz, top_hz] with copies of the octave below the edge translated upwards,
    falling by a random 4-9 dB per octave above the edge (3 dB below the source at the edge).
    The copies overlap by `fade_hz` with complementary sine ramps, and the last one fades out
    at the top: a hard step in the spectrum of a whole utterance would ring through all of it
    as a faint steady tone."""
    n = len(x)
    spec = np.fft.rfft(x)
    hz = rate / n
    k_edge = int(edge_hz / hz)
    k_top = min(len(spec), int(top_hz / hz))
    width = k_edge // 2
    r = max(1, min(int(fade_hz / hz / 2), width // 4))  # half the overlap, in bins
    if width <= 0 or k_edge >= k_top or k_edge - width - r < 0:
        return x
    slope = rng.uniform(4, 9)
    ramp = np.sin(0.5 * np.pi * (np.arange(2 * r) + 0.5) / (2 * r)) ** 2  # 0 -> 1
    ext = np.zeros(len(spec), complex)
    src = spec[k_edge - width - r:k_edge + r]  # one copy: `width` bins and both ramps
    k = k_edge
    while k < k_top:
        lo, hi = k - r, min(k + width + r, len(spec))
        w = np.ones(hi - lo)
        w[:2 * r] = ramp[:hi - lo]
        if k + width >= k_top:  # the last copy ends at the top with a ramp down
            stop = min(k_top, hi) - lo
            w[stop:] = 0
            w[max(0, stop - 2 * r):stop] = ramp[::-1][-min(2 * r, stop):]
        else:
            w[-2 * r:] = ramp[::-1]
        octaves = np.log2((np.arange(lo, hi) + 0.5) / k_edge)
        ext[lo:hi] += src[:hi - lo] * w * 10 ** (-(3 + slope * np.maximum(octaves, 0)) / 20)
        k += width
    keep = np.zeros(len(spec))
    keep[:k_edge - r] = 1
    keep[k_edge - r:k_edge + r] = ramp[::-1]
    return np.fft.irfft(spec * keep + ext, n).astype(np.float32)


def random_eq(x: np.ndarray, rate: int, rng: np.random.Generator, bands: int = 3,
              max_db: float = 6.0) -> np.ndarray:
    """A few random peaking boosts/cuts and a random tilt, as one smooth gain curve."""
    n = len(x)
    f = np.fft.rfftfreq(n, 1 / rate)
    logf = np.log2(np.maximum(f, 20.0))
    gain_db = rng.uniform(-3, 3) * (logf - np.log2(1000.0)) / 4  # tilt, +-3 dB per 4 octaves
    for _ in range(bands):
        centre = rng.uniform(np.log2(100.0), np.log2(10000.0))
        width = rng.uniform(0.3, 1.5)
        gain_db += rng.uniform(-max_db, max_db) * np.exp(-0.5 * ((logf - centre) / width) ** 2)
    return np.fft.irfft(np.fft.rfft(x) * 10 ** (gain_db / 20), n).astype(np.float32)


def synthesize(voice: Voice, text: str, rate: int, rng: np.random.Generator,
               augment: bool = True, tmpdir: str | None = None) -> tuple[np.ndarray, float]:
    """(float32 speech at `rate`, band edge in Hz of its real content). With `augment`: random
    pitch (+-300 cents) and tempo (0.85-1.2) changes, a random equaliser and the band
    extension up to 20 kHz (when `rate` allows)."""
    with tempfile.TemporaryDirectory(dir=tmpdir) as d:
        raw, out = os.path.join(d, "raw.wav"), os.path.join(d, "out.wav")
        _raw_tts(voice, text, raw, rng)
        effects = []
        if augment:
            effects += ["pitch", f"{rng.uniform(-300, 300):.0f}",
                        "tempo", "-s", f"{rng.uniform(0.85, 1.2):.3f}"]
        sox_to_rate(raw, out, rate, effects)
        x, sr = read_wav(out)
    return finish_voice(x, sr, 0.45 * voice.native_rate, rng, augment)


def finish_voice(x: np.ndarray, rate: int, edge: float, rng: np.random.Generator,
                 augment: bool = True) -> tuple[np.ndarray, float]:
    """The last steps every voice takes: with `augment` a random equaliser and the band
    extension above `edge` (when `rate` reaches 40 kHz); then a peak of 0.5. Returns the speech
    and the band edge of its real content (the extension above it is not real speech, and the
    enhancement loss treats that band apart)."""
    if augment:
        x = random_eq(x, rate, rng)
        if rate >= 2 * 20000 and edge < 20000:
            x = extend_band(x, rate, edge, rng)
    peak = float(np.max(np.abs(x))) if len(x) else 0.0
    if peak > 0:
        x = x * (0.5 / peak)
    return x.astype(np.float32), float(edge)


def speech_frames(x: np.ndarray, rate: int, frame_s: float = 0.01,
                  floor_db: float = -45.0) -> np.ndarray:
    """Per 10 ms frame, 1 where the clean synthesised speech is active: frame energy within
    `floor_db` of the utterance's loudest frame, closed over gaps shorter than 60 ms and
    opened by 20 ms on both sides (the synthesiser's silences are digital, so this is its
    alignment)."""
    hop = int(round(rate * frame_s))
    frames = len(x) // hop
    if frames == 0:
        return np.zeros(0, np.uint8)
    e = (x[:frames * hop].reshape(frames, hop).astype(np.float64) ** 2).mean(axis=1)
    db = 10 * np.log10(e + 1e-12)
    ref = db.max()
    on = db > ref + floor_db
    on = _close(on, 6)
    return _dilate(on, 2).astype(np.uint8)


def _dilate(on: np.ndarray, k: int) -> np.ndarray:
    out = on.copy()
    for s in range(1, k + 1):
        out[s:] |= on[:-s]
        out[:-s] |= on[s:]
    return out


def _close(on: np.ndarray, gap: int) -> np.ndarray:
    out = on.copy()
    idx = np.flatnonzero(on)
    for a, b in zip(idx[:-1], idx[1:]):
        if 1 < b - a <= gap:
            out[a:b] = True
    return out
