"""The NumPy-only metric helpers of bench/eval_models.py: word errors, looping transcripts and
levels on speech and pause frames, on small hand-made transcripts and signals."""

import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))

import speech_metrics as sm  # noqa: E402

RATE = 48000


@pytest.mark.parametrize("text, words", [
    ("Front, left.", ["front", "left"]),
    ("We WON'T stop—ever!", ["we", "wont", "stop", "ever"]),
    ("It costs 3.50 in 2024", ["it", "costs", "3", "50", "in", "2024"]),
    ("  ...  ", []),
])
def test_normalise(text, words):
    assert sm.normalise(text) == words


@pytest.mark.parametrize("ref, hyp, edits", [
    ("a b c d", "a b c d", 0),
    ("a b c d", "a x c d", 1),          # substitution
    ("a b c d", "a c d", 1),            # deletion
    ("a b c d", "a b b c d", 1),        # insertion
    ("a b c d", "", 4),
    ("", "a b", 2),
    ("kitten sitting on the mat", "sitting kitten on mat the", 4),
    ("a b c d e f", "b c d e f a", 2),  # a rotation: one deletion, one insertion
])
def test_edit_distance(ref, hyp, edits):
    assert sm.edit_distance(ref.split(), hyp.split()) == edits
    assert sm.edit_distance(hyp.split(), ref.split()) == edits


def test_corpus_wer_pools_edits_over_all_reference_words():
    pairs = [("Front, left.", "front left"),            # 0 of 2
             ("rear right side left", "rear side lift")]  # 2 of 4
    assert sm.corpus_wer(pairs) == pytest.approx(2 / 6)  # not the mean of 0 and 0.5
    assert sm.word_errors("One two, three.", "one to three") == (1, 3)
    assert np.isnan(sm.corpus_wer([("", "anything")]))


REF = "we will not be held responsible for any hearing impairments"


@pytest.mark.parametrize("hyp, loops", [
    (REF, False),
    ("we will not be held", False),
    ("", False),
    ("we will we will we will not be held", False),        # three in a row
    ("we will not not not not be held responsible", True),  # one word four times
    ("held responsible held responsible held responsible held responsible", True),
    ("x we will not be we will not be we will not be we will not be", True),
    (REF + " " + REF + " thank you", True),                 # over twice the reference
])
def test_repeats(hyp, loops):
    assert sm.repeats(REF, hyp) is loops


def tone(freq, seconds, amp=0.1):
    t = np.arange(int(seconds * RATE)) / RATE
    return (amp * np.sin(2 * np.pi * freq * t)).astype(np.float32)


def speech_like(seconds=1.0):
    """A low and a high tone, then the same length of silence: speech frames and pauses."""
    voiced = tone(300, seconds) + tone(12000, seconds, 0.02)
    return np.concatenate([voiced, np.zeros_like(voiced)])


def lowpass_8k(x):
    spectrum = np.fft.rfft(x)
    spectrum[np.fft.rfftfreq(len(x), 1 / RATE) > 8000] = 0
    return np.fft.irfft(spectrum, len(x)).astype(np.float32)


def test_upper_band_sees_the_band_removed():
    clean = speech_like()
    assert sm.upper_band_db(clean, clean, RATE) == pytest.approx(0, abs=1e-6)
    assert sm.upper_band_db(clean, 0.5 * clean, RATE) == pytest.approx(-6.02, abs=0.01)
    assert sm.upper_band_db(clean, lowpass_8k(clean), RATE) < -60
    # Noise in the pauses (from one 20 ms frame after the speech) is no concern of the upper
    # band: only speech frames count.
    noisy_pauses = clean + np.concatenate([np.zeros(RATE + RATE // 50), tone(15000, 0.98, 0.1)])
    assert sm.upper_band_db(clean, noisy_pauses, RATE) == pytest.approx(0, abs=0.1)


def test_pause_residual_counts_pauses_only():
    clean = speech_like()
    rng = np.random.default_rng(1)
    noise = (0.01 * rng.standard_normal(len(clean))).astype(np.float32)
    noisy = clean + noise
    assert sm.pause_residual_db(clean, noisy, noisy, RATE) == pytest.approx(0, abs=1e-6)
    # Noise 20 dB down in the pauses, the speech kept: -20 dB whatever the speech does.
    gated = clean + np.where(clean == 0, 0.1, 1.0).astype(np.float32) * noise
    assert sm.pause_residual_db(clean, noisy, gated, RATE) == pytest.approx(-20, abs=0.5)
    assert sm.pause_residual_db(clean, noisy, clean, RATE) < -100
    assert np.isnan(sm.pause_residual_db(tone(300, 1.0), noisy, noisy, RATE))


def test_peak_db():
    x = tone(300, 0.1, 0.5)
    assert sm.peak_db(x, x) == pytest.approx(0, abs=1e-6)
    assert sm.peak_db(x, 2 * x) == pytest.approx(6.02, abs=0.01)
