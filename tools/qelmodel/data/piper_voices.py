"""Natural-sounding speech from neural text-to-speech voices (`rhasspy/piper-voices` on the
Hugging Face hub, MIT), run offline by `piper-tts` once downloaded.

Seven single-speaker voices become many: every utterance draws its own speaking rate
(`length_scale`), expressiveness (`noise_scale`, `noise_w_scale`), then a pitch shift, a
formant shift (a resampling that moves pitch and formants together, with the pitch and the
duration moved back) and a random equaliser. The voices are 22.05 kHz, so their band ends
near 10 kHz; above it the band is extended as for every synthesised voice (`tts.extend_band`).
The voices draw their own sampling noise, so an utterance is not repeated sample for sample
by a second build (its text, voice and effects are).
"""

from __future__ import annotations

import os
import tempfile
from dataclasses import dataclass

import numpy as np

from .tts import finish_voice, read_wav, sox_to_rate

REPOSITORY = "rhasspy/piper-voices"


@dataclass(frozen=True)
class PiperVoice:
    name: str
    path: str  # inside the repository, without ".onnx"


PIPER_VOICES: tuple[PiperVoice, ...] = tuple(
    PiperVoice(p.rsplit("/", 1)[1], p) for p in (
        "en/en_US/ljspeech/high/en_US-ljspeech-high",
        "en/en_US/ljspeech/medium/en_US-ljspeech-medium",
        "en/en_US/john/medium/en_US-john-medium",
        "en/en_US/bryce/medium/en_US-bryce-medium",
        "en/en_US/kristin/medium/en_US-kristin-medium",
        "en/en_US/norman/medium/en_US-norman-medium",
        "en/en_GB/cori/high/en_GB-cori-high",
    ))

_LOADED: dict[str, object] = {}


def voice_file(voice: PiperVoice) -> str:
    """The local path of the voice's `.onnx` (its `.onnx.json` beside it), downloaded by name
    through the hub client and its cache."""
    from huggingface_hub import hf_hub_download

    model = hf_hub_download(REPOSITORY, voice.path + ".onnx")
    hf_hub_download(REPOSITORY, voice.path + ".onnx.json")
    return model


def _load(voice: PiperVoice):
    """The voice, its ONNX session on one thread (the corpus builder runs one process per
    core). Only the last voice stays loaded: a session holds a few hundred MB, and the
    builder hands each process one voice's utterances in a row."""
    if voice.name not in _LOADED:
        _LOADED.clear()
        import onnxruntime as ort
        from piper import PiperVoice as Loaded

        path = voice_file(voice)
        loaded = Loaded.load(path)
        options = ort.SessionOptions()
        options.intra_op_num_threads = 1
        options.inter_op_num_threads = 1
        options.enable_cpu_mem_arena = False
        loaded.session = ort.InferenceSession(path, options, providers=["CPUExecutionProvider"])
        _LOADED[voice.name] = loaded
    return _LOADED[voice.name]


def voice_effects(rng: np.random.Generator, pitch_cents: float = 250.0,
                  formant: float = 0.1) -> list[str]:
    """sox effects for a new speaker: a formant shift by a factor f (speed f, then pitch and
    duration moved back by 1/f) and a pitch shift."""
    f = float(np.exp(rng.uniform(np.log(1 - formant), np.log(1 + formant))))
    cents = float(rng.uniform(-pitch_cents, pitch_cents)) - 1200 * np.log2(f)
    return ["speed", f"{f:.4f}", "pitch", f"{cents:.0f}", "tempo", "-s", f"{1 / f:.4f}"]


def synthesize_piper(voice: PiperVoice, text: str, rate: int, rng: np.random.Generator,
                     augment: bool = True) -> tuple[np.ndarray, float]:
    """(float32 speech at `rate` peaking at 0.5, band edge in Hz of its real content)."""
    import soundfile as sf
    from piper import SynthesisConfig

    loaded = _load(voice)
    native = int(loaded.config.sample_rate)
    cfg = SynthesisConfig(length_scale=float(rng.uniform(0.8, 1.35)) if augment else None,
                          noise_scale=float(rng.uniform(0.4, 1.0)) if augment else None,
                          noise_w_scale=float(rng.uniform(0.5, 1.2)) if augment else None)
    parts = [c.audio_float_array for c in loaded.synthesize(text, cfg)]
    if not parts:
        return np.zeros(0, np.float32), 0.0
    x = np.concatenate(parts).astype(np.float32)
    with tempfile.TemporaryDirectory() as d:
        raw, out = os.path.join(d, "raw.wav"), os.path.join(d, "out.wav")
        sf.write(raw, x, native, subtype="FLOAT")
        sox_to_rate(raw, out, rate, voice_effects(rng) if augment else [])
        x, sr = read_wav(out)
    return finish_voice(x, sr, 0.45 * native, rng, augment)
