"""The detector training task: its framing against the engine's, the label placement, the
silero label mapping, and a few steps that export a detector the engine runs."""

import json

import numpy as np
import pytest
import torch

import qel_sdk
from qel_sdk._vad_segments import track
from qelmodel.export import export_dfn_vad, vad_full_config, write_model
from qelmodel.reference import random_dfn_vad
from qelmodel.train import TrainConfig, run
from qelmodel.train.enhance import spectra
from qelmodel.train.vad import TASK, HOP, RATE, Silero, reported_span_offset, span_targets


@pytest.mark.parametrize("lookahead, conv_lookahead", [(0, 0), (1, 1), (2, 1)])
def test_training_frames_and_label_offset_match_what_the_engine_reports(
        tmp_path, lookahead, conv_lookahead):
    cfg = vad_full_config(RATE, conv_channels=8, emb_hidden=16, window_frames=lookahead + 3,
                          lookahead_frames=lookahead, conv_lookahead=conv_lookahead)
    net = random_dfn_vad(cfg, 3)
    path = tmp_path / "vad.qelmodel"
    write_model(export_dfn_vad(net, sample_rate=RATE), path)
    rng = np.random.default_rng(0)
    t = np.arange(RATE) / RATE
    audio = (0.3 * np.sin(2 * np.pi * 220 * t) * (np.sin(2 * np.pi * 2 * t) > 0)
             + 0.02 * rng.standard_normal(RATE)).astype(np.float32)
    engine = track(qel_sdk.Model.from_file(str(path)), audio, RATE)
    # With the transform's leading zeros in front, training frame t is the engine's frame t.
    padded = np.concatenate([np.zeros(net.fft_size - net.hop_size, np.float32), audio])
    with torch.no_grad():
        ref, _ = net(spectra(torch.from_numpy(padded)[None], net.fft_size, net.hop_size))
    n = len(audio) // HOP
    np.testing.assert_allclose(ref[0, :n].numpy(), engine.probabilities[:n], atol=2e-5)
    # Unpadded training frame t is the engine's frame t + 1, which the engine reports for the
    # span t + 1 - delay / hop: the span the loss compares it with.
    assert engine.delay % HOP == 0
    assert reported_span_offset(net) == 1 - engine.delay // HOP


@pytest.mark.parametrize("offset, expected", [
    (0, [1, 1, 0, 0, 1]),
    (-1, [0, 1, 1, 0, 0]),
    (-2, [0, 0, 1, 1, 0]),
    (2, [0, 0, 1, 0, 0]),
])
def test_span_targets_shift_the_labels_and_leave_the_outside_silent(offset, expected):
    speech = np.array([1, 1, 0, 0, 1], np.uint8)
    np.testing.assert_array_equal(span_targets(speech, 5, offset), expected)


@pytest.mark.parametrize("samples, chunks, expected", [
    # span middles 80, 240, 400 lie in chunk 0; 560, 720, 880 in chunk 1
    (1024, [0.1, 0.9], [0.1, 0.1, 0.1, 0.9, 0.9, 0.9]),
    # the last spans past the last whole chunk get no speech
    (1200, [0.7, 0.8], [0.7, 0.7, 0.7, 0.8, 0.8, 0.8, 0.0]),
    (400, [], [0.0, 0.0]),
])
def test_silero_hop_probabilities_take_the_chunk_under_each_span_middle(
        monkeypatch, samples, chunks, expected):
    silero = Silero.__new__(Silero)
    monkeypatch.setattr(silero, "chunk_probabilities",
                        lambda audio: np.array(chunks, np.float32), raising=False)
    np.testing.assert_allclose(silero.hop_probabilities(np.zeros(samples, np.float32)),
                               expected)


def _tone_corpus(folder, utterances=6):
    """A corpus in the data module's layout: harmonic bursts with pauses, energy labels."""
    from qelmodel.data.tts import speech_frames

    rng = np.random.default_rng(5)
    index, pcm, labels, offset = [], [], [], 0
    for i in range(utterances):
        n = int(rng.uniform(0.6, 1.2) * RATE) // HOP * HOP
        t = np.arange(n) / RATE
        x = np.zeros(n)
        x[n // 4:3 * n // 4] = sum(np.sin(2 * np.pi * 150 * (1 + 0.1 * i) * k * t[n // 4:3 * n // 4])
                                   / k for k in range(1, 6))
        x = (0.4 * x / np.max(np.abs(x))).astype(np.float32)
        pcm.append(np.round(x * 32767).astype(np.int16))
        labels.append(speech_frames(x, RATE))
        index.append(dict(offset=offset, length=n, voice="tone", edge_hz=8000, text=""))
        offset += n
    folder.mkdir()
    np.concatenate(pcm).tofile(folder / "speech.i16")
    np.concatenate(labels).tofile(folder / "speech.u8")
    (folder / "index.json").write_text(json.dumps(dict(summary=dict(rate=RATE), utterances=index)))


def test_a_few_steps_export_a_detector_the_engine_runs(tmp_path):
    _tone_corpus(tmp_path / "corpus")
    cfg = TrainConfig(out=str(tmp_path / "run"), export=str(tmp_path / "vad.qelmodel"),
                      steps=3, batch=2, seconds=1.0, warmup=1, threads=1, workers=0,
                      checkpoint_every=1, validate_every=3, validation_batches=1,
                      task=dict(corpus_dir=str(tmp_path / "corpus"), labels="energy",
                                overrides=dict(conv_channels=4, emb_hidden=8)))
    summary = run(TASK, cfg, progress=False)
    rows = (tmp_path / "run" / "loss.tsv").read_text().splitlines()[1:]
    assert [int(r.split("\t")[0]) for r in rows] == [1, 2, 3]
    assert all(np.isfinite(float(r.split("\t")[3])) for r in rows)
    model = qel_sdk.Model.from_file(summary["export"])
    audio = np.zeros(RATE, np.float32)
    segments = qel_sdk.vad_segments(model, audio, RATE)
    assert all(0.0 <= a < b <= 1.0 for a, b in segments)
