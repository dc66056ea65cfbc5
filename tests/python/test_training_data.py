"""The training-data pieces: synthesis, band extension, alignment labels, noises, rooms and
the mixer's SNR, level and label bookkeeping."""

import shutil
import subprocess

import numpy as np
import pytest
import soundfile as sf

from qelmodel.data import Corpus, Mixer, build_corpus, make_noise, room_impulse
from qelmodel.data import NOISE_KINDS
from qelmodel.data.rooms import convolve, early_part
from qelmodel.data.tts import VOICES, extend_band, speech_frames, synthesize

RATE = 48000


def band_db(x, rate, lo, hi):
    spec = np.abs(np.fft.rfft(x)) ** 2
    f = np.fft.rfftfreq(len(x), 1 / rate)
    return 10 * np.log10(spec[(f >= lo) & (f < hi)].sum() / spec.sum() + 1e-30)


def test_band_extension_fills_the_upper_band_and_keeps_its_time_envelope():
    rng = np.random.default_rng(0)
    n = RATE
    # band-limited noise burst in the first half only, silence after
    burst = rng.standard_normal(n) * (np.arange(n) < n // 2)
    spec = np.fft.rfft(burst)
    spec[np.fft.rfftfreq(n, 1 / RATE) > 7200] = 0
    x = np.fft.irfft(spec, n).astype(np.float32)
    y = extend_band(x, RATE, 7200.0, rng)
    assert band_db(x, RATE, 8000, 20000) < -100
    assert -20 < band_db(y, RATE, 8000, 12000) < -3
    assert -40 < band_db(y, RATE, 16000, 20000) < band_db(y, RATE, 8000, 12000)
    # below the edge nothing changes
    lo = lambda s: np.fft.irfft(np.where(np.fft.rfftfreq(n, 1 / RATE) < 7000,  # noqa: E731
                                         np.fft.rfft(s), 0), n)
    np.testing.assert_allclose(lo(y), lo(x), atol=1e-5)
    # the added band follows the burst: almost nothing lands in the silent half
    assert np.sum(y[n // 2 + 2400:] ** 2) < 1e-3 * np.sum(y[:n // 2] ** 2)


@pytest.mark.parametrize("bursts", [
    [(0.2, 0.5)],
    [(0.0, 0.3), (0.8, 1.1)],
    [(0.5, 0.52)],
])
def test_speech_frames_mark_the_bursts_with_a_short_margin(bursts):
    rng = np.random.default_rng(1)
    x = np.zeros(int(1.5 * RATE), np.float32)
    truth = np.zeros(150, bool)
    for a, b in bursts:
        x[int(a * RATE):int(b * RATE)] = 0.3 * rng.standard_normal(int(b * RATE) - int(a * RATE))
        truth[int(round(a * 100)):int(round(b * 100))] = True
    lab = speech_frames(x, RATE).astype(bool)
    assert lab.shape == truth.shape
    assert np.all(lab[truth]), "every burst frame is speech"
    margin = truth.copy()
    for s in (1, 2):
        margin[s:] |= truth[:-s]
        margin[:-s] |= truth[s:]
    assert not np.any(lab & ~margin), "nothing beyond 20 ms of a burst is speech"


def test_speech_frames_close_short_gaps_only():
    x = np.zeros(RATE, np.float32)
    x[int(0.1 * RATE):int(0.3 * RATE)] = 0.3
    x[int(0.34 * RATE):int(0.5 * RATE)] = 0.3   # 40 ms gap: closed
    x[int(0.7 * RATE):int(0.9 * RATE)] = 0.3    # 200 ms gap: kept
    lab = speech_frames(x, RATE)
    assert lab[30:34].all()
    assert not lab[55:65].any()


@pytest.mark.skipif(shutil.which("espeak-ng") is None or shutil.which("text2wave") is None
                    or shutil.which("flite") is None or shutil.which("sox") is None,
                    reason="the speech synthesisers are not installed")
@pytest.mark.parametrize("engine", ["festival", "flite", "espeak"])
def test_every_engine_synthesises_band_extended_speech(engine):
    voice = next(v for v in VOICES if v.engine == engine)
    rng = np.random.default_rng(2)
    x, edge = synthesize(voice, "The quick brown fox jumps over the lazy dog.", RATE, rng)
    assert x.dtype == np.float32 and 1.0 < len(x) / RATE < 6.0
    assert np.isfinite(x).all() and abs(np.max(np.abs(x)) - 0.5) < 1e-3
    assert edge == pytest.approx(0.45 * voice.native_rate)  # the real band, not the extension
    assert band_db(x, RATE, 10000, 20000) > -45
    plain, plain_edge = synthesize(voice, "Hello.", 16000, rng, augment=False)
    assert plain_edge == pytest.approx(0.45 * voice.native_rate)


@pytest.mark.parametrize("kind", NOISE_KINDS)
def test_noises_have_unit_level(kind):
    rng = np.random.default_rng(3)
    x = make_noise(kind, RATE, RATE, rng)
    assert x.shape == (RATE,) and x.dtype == np.float32 and np.isfinite(x).all()
    assert np.sqrt(np.mean(x.astype(np.float64) ** 2)) == pytest.approx(1.0, rel=1e-3)


@pytest.mark.parametrize("kind,slope", [("white", 0.0), ("pink", -3.0), ("brown", -6.0)])
def test_coloured_noises_fall_by_their_slope_per_octave(kind, slope):
    x = make_noise(kind, 4 * RATE, RATE, np.random.default_rng(4))
    drop = band_db(x, RATE, 2000, 4000) - band_db(x, RATE, 1000, 2000)
    # the power per octave changes by slope + 3 dB (the octave twice as wide)
    assert drop == pytest.approx(slope + 3.0, abs=0.7)


@pytest.mark.parametrize("rt60", [0.3, 0.8])
def test_room_impulse_decays_with_its_reverberation_time(rt60):
    h = room_impulse(RATE, np.random.default_rng(5), rt60=rt60).astype(np.float64)
    assert np.sum(h ** 2) == pytest.approx(1.0, rel=1e-5)
    edc = np.cumsum((h ** 2)[::-1])[::-1]
    edc_db = 10 * np.log10(edc / edc[0] + 1e-30)
    t5, t25 = np.argmax(edc_db < -5), np.argmax(edc_db < -25)
    measured = 3 * (t25 - t5) / RATE  # T20 extrapolated to 60 dB
    # the mid band dominates; the high band decays faster
    assert 0.5 * rt60 < measured < 1.2 * rt60
    e = early_part(h, RATE)
    assert np.all(e[int(0.05 * RATE):] == 0) and e[0] == h[0]


def test_convolve_matches_direct_convolution():
    rng = np.random.default_rng(6)
    x, h = rng.standard_normal(1000), rng.standard_normal(77)
    np.testing.assert_allclose(convolve(x, h), np.convolve(x, h)[:1000], atol=1e-4)


@pytest.fixture(scope="module")
def tiny_corpus(tmp_path_factory):
    """Six utterances of tone bursts written as a corpus (no synthesiser needed)."""
    d = tmp_path_factory.mktemp("corpus")
    rng = np.random.default_rng(7)
    audio, labels, index, off = [], [], [], 0
    for i in range(6):
        n = int(rng.uniform(0.5, 1.2) * 100) * 480
        x = np.zeros(n, np.float32)
        x[4800:n - 4800] = 0.3 * np.sin(2 * np.pi * 300 * np.arange(n - 9600) / RATE)
        audio.append(np.round(x * 32767).astype(np.int16))
        labels.append(speech_frames(x, RATE))
        index.append(dict(offset=off, length=n, voice="tone", edge_hz=20000.0, text=""))
        off += n
    import json
    np.concatenate(audio).tofile(d / "speech.i16")
    np.concatenate(labels).tofile(d / "speech.u8")
    (d / "index.json").write_text(json.dumps(dict(summary=dict(rate=RATE), utterances=index)))
    return Corpus.load(str(d))


@pytest.mark.parametrize("snr", [-5.0, 0.0, 10.0])
def test_mixer_sets_the_snr_and_keeps_target_and_labels_aligned(tiny_corpus, snr):
    mixer = Mixer(tiny_corpus, snr_db=(snr, snr), reverb_p=0.0, noise_only_p=0.0, clean_p=0.0)
    rng = np.random.default_rng(8)
    for _ in range(5):
        ex = mixer.example(rng, 2.0)
        assert ex.noisy.shape == ex.target.shape == (96000,) and ex.speech.shape == (200,)
        noise = ex.noisy - ex.target
        measured = 10 * np.log10(np.mean(ex.target.astype(np.float64) ** 2)
                                 / np.mean(noise.astype(np.float64) ** 2))
        assert measured == pytest.approx(snr, abs=0.05)
        assert np.max(np.abs(ex.noisy)) <= 0.99 + 1e-6
        # the tone is there exactly where the labels say speech (frame energy of the target)
        e = (ex.target.reshape(200, 480).astype(np.float64) ** 2).mean(axis=1)
        assert np.all(e[ex.speech == 0] < 1e-3 * e.max())
        assert np.all(e[ex.speech.astype(bool) & (np.convolve(ex.speech, np.ones(5), "same")
                                                  == 5)] > 1e-3 * e.max())


def _write_corpus(d, utterances, edge_hz):
    import json
    audio = [np.round(x * 32767).astype(np.int16) for x in utterances]
    labels = [speech_frames(x, RATE) for x in utterances]
    index, off = [], 0
    for x in utterances:
        index.append(dict(offset=off, length=len(x), voice="tone", edge_hz=edge_hz, text=""))
        off += len(x)
    np.concatenate(audio).tofile(d / "speech.i16")
    np.concatenate(labels).tofile(d / "speech.u8")
    (d / "index.json").write_text(json.dumps(dict(summary=dict(rate=RATE), utterances=index)))
    return Corpus.load(str(d))


@pytest.mark.parametrize("extend_p, upper_kept", [(1.0, True), (0.0, False)])
def test_mixer_can_leave_the_band_extension_out(tmp_path, extend_p, upper_kept):
    """Utterances of a 1 kHz tone (real, below the 5 kHz edge) and a 9 kHz one (standing for
    the extension): without the extension the target holds the real band alone."""
    t = np.arange(48000) / RATE
    x = (0.2 * np.sin(2 * np.pi * 1000 * t) + 0.05 * np.sin(2 * np.pi * 9000 * t)) \
        * np.hanning(len(t))
    corpus = _write_corpus(tmp_path, [x.astype(np.float32)] * 3, edge_hz=5000.0)
    m = Mixer(corpus, noise_only_p=0.0, clean_p=1.0, reverb_p=0.0, extend_p=extend_p)
    ex = m.example(np.random.default_rng(3), 2.0)
    spec = np.abs(np.fft.rfft(ex.target.astype(np.float64))) ** 2
    f = np.fft.rfftfreq(len(ex.target), 1 / RATE)
    low, high = spec[(f > 900) & (f < 1100)].sum(), spec[(f > 8900) & (f < 9100)].sum()
    assert low > 0 and ex.edge_hz == 5000.0
    ratio = high / low
    assert (ratio > 0.03) if upper_kept else (ratio < 1e-6), ratio


def test_noise_extension_fills_the_upper_band_where_the_band_below_sounds():
    """A 4-5 kHz noise burst in the middle of a 1 kHz tone, with the band edge at 6 kHz: above
    the edge noise appears during the burst only, below it the signal is the band-limited
    input."""
    from qelmodel.data.mix import band_limit, noise_extend
    rng = np.random.default_rng(2)
    n = RATE
    t = np.arange(n) / RATE
    burst = np.zeros(n)
    burst[n // 3:2 * n // 3] = rng.standard_normal(n // 3)
    spec = np.fft.rfft(burst)
    f = np.fft.rfftfreq(n, 1 / RATE)
    burst = np.fft.irfft(spec * ((f > 4000) & (f < 5000)), n)
    x = (0.2 * np.sin(2 * np.pi * 1000 * t) + burst / np.abs(burst).max() * 0.1).astype(np.float32)
    y = noise_extend(x, RATE, 6000.0, rng)
    below = band_limit(y, RATE, 5800.0)
    np.testing.assert_allclose(below, band_limit(x, RATE, 5800.0), atol=2e-3)
    upper = y - band_limit(y, RATE, 6000.0)
    e = (upper.reshape(100, 480).astype(np.float64) ** 2).mean(axis=1)
    during, outside = e[40:60].mean(), np.r_[e[:28], e[72:]].mean()
    assert during > 1e-6 and outside < 1e-3 * during


def test_mixer_noise_only_and_clean_examples(tiny_corpus):
    rng = np.random.default_rng(9)
    only = Mixer(tiny_corpus, noise_only_p=1.0).example(rng, 1.0)
    assert not only.target.any() and not only.speech.any() and only.noisy.any()
    clean = Mixer(tiny_corpus, noise_only_p=0.0, clean_p=1.0, reverb_p=0.0).example(rng, 1.0)
    np.testing.assert_array_equal(clean.noisy, clean.target)


def test_reverberant_targets_keep_the_room_only_without_dereverberation(tiny_corpus):
    """Clean reverberated examples: with dereverberation the tail after a burst is gone from
    the target, without it the target is the reverberant input itself."""
    def example(dereverb):
        m = Mixer(tiny_corpus, noise_only_p=0.0, clean_p=1.0, reverb_p=1.0, dereverb=dereverb)
        return m.example(np.random.default_rng(10), 2.0)
    room, dry = example(False), example(True)
    np.testing.assert_array_equal(room.noisy, room.target)
    np.testing.assert_array_equal(room.noisy, dry.noisy)  # same draws, same input
    tail = np.abs(dry.noisy - dry.target).max()
    assert tail > 0.05 * np.abs(dry.noisy).max()


@pytest.mark.skipif(shutil.which("espeak-ng") is None or shutil.which("sox") is None,
                    reason="the speech synthesisers are not installed")
def test_build_corpus_round_trips(tmp_path):
    summary = build_corpus(str(tmp_path), rate=16000, utterances=3, jobs=2, progress=False)
    corpus = Corpus.load(str(tmp_path))
    assert summary["utterances"] == len(corpus.index) == 3 and summary["failures"] == 0
    for i in range(3):
        x, lab = corpus.utterance(i)
        assert len(lab) == len(x) // 160 and lab.any()


def test_band_extension_leaves_no_steady_tone_at_its_copy_junctions():
    """Hard spectral steps between the copies ring through the whole utterance: after a
    burst, the silence must stay silent at the junction frequencies too."""
    n = 4 * RATE
    rng = np.random.default_rng(0)
    x = np.zeros(n, np.float32)
    spec = np.fft.rfft(rng.standard_normal(n // 2))
    spec[np.fft.rfftfreq(n // 2, 1 / RATE) > 7000] = 0
    x[:n // 2] = np.fft.irfft(spec, n // 2)
    y = extend_band(x, RATE, 7200.0, np.random.default_rng(1))
    tail = y[n // 2 + RATE // 10:]
    assert np.sum(tail ** 2) < 1e-5 * np.sum(y[:n // 2] ** 2)
    # and the extension still reaches the top of the band
    assert band_db(y[:n // 2], RATE, 18000, 20000) > -45


@pytest.mark.parametrize("text, kept", [
    ("And God said, Let there be light: and there was light.", 2),
    ("In the year 1611 it was printed. Short one.", 0),  # digits, and too short
    ("Behold, the LORD thy God hath set the land before thee.", 1),
])
def test_prose_sentences_keep_plain_readable_ones(text, kept):
    from qelmodel.data.text import _split_sentences

    out = _split_sentences(text, (4, 24))
    assert len(out) == kept
    assert all(s[0].isupper() and s[-1] in ".!?" and "LORD" not in s for s in out)


def test_voice_effects_shift_formants_but_keep_pitch_and_length():
    import re

    from qelmodel.data.piper_voices import voice_effects

    for seed in range(20):
        fx = voice_effects(np.random.default_rng(seed), pitch_cents=0.0)
        speed, cents, tempo = float(fx[1]), float(fx[3]), float(fx[6])
        assert re.fullmatch(r"-?\d+", fx[3])
        assert abs(speed * tempo - 1) < 1e-3  # duration restored
        assert abs(cents + 1200 * np.log2(speed)) <= 1  # pitch restored (to the cent)
        assert 0.9 <= speed <= 1.1


@pytest.mark.skipif(shutil.which("ffmpeg") is None or shutil.which("sox") is None,
                    reason="needs ffmpeg and sox")
def test_a_recorded_prompt_decodes_at_the_asked_rate_with_its_band_extended(tmp_path):
    from qelmodel.data.prompts import load_prompt

    t = np.arange(16000) / 16000
    tone = (0.3 * np.sin(2 * np.pi * 440 * t) * (t < 0.6)).astype(np.float32)
    sf.write(tmp_path / "tone.wav", tone, 16000)
    g722 = tmp_path / "tone.g722"
    subprocess.run(["ffmpeg", "-v", "error", "-i", str(tmp_path / "tone.wav"), "-c:a", "g722",
                    "-f", "g722", str(g722)], check=True)
    plain, edge = load_prompt(str(g722), 48000, np.random.default_rng(0), augment=False)
    assert edge == 7000.0 and abs(len(plain) - 48000) < 480
    assert abs(np.max(np.abs(plain)) - 0.5) < 1e-6
    f = np.fft.rfftfreq(len(plain), 1 / 48000)
    assert abs(f[np.argmax(np.abs(np.fft.rfft(plain)))] - 440) < 2
    augmented, edge = load_prompt(str(g722), 48000, np.random.default_rng(0))
    assert edge == 7000.0 and np.all(np.isfinite(augmented))


def _tone_bank(path, rate, hz=97.0, seconds=3.0):
    """A one-file noise bank laid out as the bank builder writes it."""
    import json

    path.mkdir()
    x = np.sin(2 * np.pi * hz * np.arange(int(seconds * rate)) / rate)
    (np.round(x * 32767).astype("<i2")).tofile(path / "noise.i16")
    entry = dict(package="p", path="tone.wav", kind="engine", split="train", offset=0,
                 length=len(x), gain=1 / 32767, seconds=seconds)
    (path / "index.json").write_text(json.dumps({"summary": {"rate": rate}, "files": [entry]}))
    (path / "READY").write_text("")
    return str(path)


def test_mixer_draws_its_noise_from_the_bank_at_the_snr(tiny_corpus, tmp_path):
    bank = _tone_bank(tmp_path / "bank", RATE)
    mixer = Mixer(tiny_corpus, snr_db=(5.0, 5.0), reverb_p=0.0, noise_only_p=0.0, clean_p=0.0,
                  noise_bank=bank, bank_p=1.0)
    rng = np.random.default_rng(3)
    for _ in range(4):
        ex = mixer.example(rng, 2.0)
        noise = (ex.noisy - ex.target).astype(np.float64)
        snr = 10 * np.log10(np.mean(ex.target.astype(np.float64) ** 2) / np.mean(noise ** 2))
        assert snr == pytest.approx(5.0, abs=0.05)
        f = np.fft.rfftfreq(len(noise), 1 / RATE)
        assert abs(f[np.argmax(np.abs(np.fft.rfft(noise)))] - 97.0) < 1.0
    with pytest.raises(ValueError, match="16000 Hz"):
        Mixer(tiny_corpus, noise_bank=_tone_bank(tmp_path / "bank16", 16000))


def test_breathy_adds_a_whisper_of_the_speech_at_its_level_and_only_where_it_speaks():
    from qelmodel.data.mix import breathy
    t = np.arange(3 * RATE) / RATE
    on = (t > 1.0) & (t < 2.0)
    x = (0.1 * np.sin(2 * np.pi * 200 * t) + 0.02 * np.sin(2 * np.pi * 3000 * t)) * on
    y = breathy(x.astype(np.float32), RATE, np.random.default_rng(0), -12.0)
    w = y.astype(np.float64) - x
    assert 10 * np.log10(np.mean(w ** 2) / np.mean(x ** 2)) == pytest.approx(-12.0, abs=0.01)
    far = (t < 0.9) | (t > 2.1)  # beyond one frame from the speech: nothing added
    assert np.max(np.abs(w[far])) < 1e-6
    spectrum = np.abs(np.fft.rfft(w)) ** 2
    f = np.fft.rfftfreq(len(w), 1 / RATE)
    assert spectrum[f < 900].sum() < 1e-6 * spectrum.sum()  # the voiced low band is untouched
    assert np.array_equal(breathy(np.zeros(100, np.float32), RATE, np.random.default_rng(0), -12.0),
                          np.zeros(100, np.float32))
