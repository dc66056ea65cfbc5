"""Metric helpers of bench/eval_models.py that need nothing but NumPy: word errors, looping
transcripts, and levels of an output against the clean speech on speech and pause frames."""

from __future__ import annotations

import re

import numpy as np

# Frames within SPEECH_DB of the clip's loudest frame are speech; frames more than PAUSE_DB
# below it are pauses. What lies between (onsets, tails, breaths) counts as neither.
SPEECH_DB = -30.0
PAUSE_DB = -50.0
UPPER_HZ = 8000.0
# A run of the same word or n-gram this long is a loop, not speech.
REPEAT_RUN = 4


def normalise(text: str) -> list[str]:
    """Lower-case words with punctuation stripped; digits stay as written."""
    text = text.lower().replace("'", "").replace("\u2019", "")
    return re.sub(r"[^\w\s]|_", " ", text).split()


def edit_distance(ref: list[str], hyp: list[str]) -> int:
    """Word substitutions, deletions and insertions that turn `ref` into `hyp`."""
    row = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        prev, row[0] = row[0], i
        for j, h in enumerate(hyp, 1):
            prev, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, prev + (r != h))
    return row[-1]


def word_errors(ref: str, hyp: str) -> tuple[int, int]:
    """(edits, reference words) of a hypothesis transcript, both normalised."""
    r = normalise(ref)
    return edit_distance(r, normalise(hyp)), len(r)


def corpus_wer(pairs: list[tuple[str, str]]) -> float:
    """All edits over all reference words of (reference, hypothesis) transcripts."""
    counts = [word_errors(ref, hyp) for ref, hyp in pairs]
    words = sum(w for _, w in counts)
    return sum(e for e, _ in counts) / words if words else float("nan")


def repeats(ref: str, hyp: str) -> bool:
    """Whether the hypothesis loops: a word or n-gram REPEAT_RUN or more times in a row, or
    more than twice as many words as the reference."""
    h = normalise(hyp)
    if len(h) > 2 * len(normalise(ref)):
        return True
    for n in range(1, len(h) // REPEAT_RUN + 1):
        for i in range(len(h) - REPEAT_RUN * n + 1):
            gram = h[i:i + n]
            if all(h[i + k * n:i + (k + 1) * n] == gram for k in range(1, REPEAT_RUN)):
                return True
    return False


def _power(x: np.ndarray, rate: int) -> tuple[np.ndarray, np.ndarray]:
    """Power spectra of 20 ms Hann frames every 10 ms, and the frequency of each bin."""
    size, hop = rate // 50, rate // 100
    n = max(0, (len(x) - size) // hop + 1)
    idx = np.arange(size)[None, :] + hop * np.arange(n)[:, None]
    frames = x.astype(np.float64)[idx] * np.hanning(size)
    return np.abs(np.fft.rfft(frames, axis=1)) ** 2, np.fft.rfftfreq(size, 1.0 / rate)


def _frame_classes(clean_power: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    level = 10 * np.log10(clean_power.sum(axis=1) + 1e-20)
    top = level.max() if len(level) else 0.0
    return level >= top + SPEECH_DB, level < top + PAUSE_DB


def _ratio_db(num: float, den: float) -> float:
    return float(10 * np.log10((num + 1e-20) / (den + 1e-20)))


def upper_band_db(clean: np.ndarray, out: np.ndarray, rate: int) -> float:
    """Level of the output above 8 kHz against the clean speech's, over the speech frames (dB;
    0 keeps the band, strongly negative removes it). `out` must be aligned with `clean`."""
    pc, freqs = _power(clean, rate)
    po, _ = _power(out[: len(clean)], rate)
    speech, _ = _frame_classes(pc)
    band = freqs > UPPER_HZ
    return _ratio_db(po[speech][:, band].sum(), pc[speech][:, band].sum())


def pause_residual_db(clean: np.ndarray, noisy: np.ndarray, out: np.ndarray, rate: int) -> float:
    """Level of the output in the clean speech's pauses against the input's there (dB; 0 for
    no suppression). NaN if the clip has no pause."""
    pc, _ = _power(clean, rate)
    _, pause = _frame_classes(pc)
    if not pause.any():
        return float("nan")
    pn, _ = _power(noisy[: len(clean)], rate)
    po, _ = _power(out[: len(clean)], rate)
    return _ratio_db(po[pause].sum(), pn[pause].sum())


def peak_db(noisy: np.ndarray, out: np.ndarray) -> float:
    """The output's peak over the input's (dB)."""
    return _ratio_db(float(np.max(np.abs(out))) ** 2, float(np.max(np.abs(noisy))) ** 2)
