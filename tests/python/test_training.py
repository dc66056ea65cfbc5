"""The training loop on the enhancement task: a resumed run continues exactly where an
interrupted one stopped, the log and the best weights follow, and the export is a container
the engine runs (with its detector head and smart mixer)."""

import json

import numpy as np
import pytest
import torch

from qelmodel.data.tts import speech_frames
from qelmodel.train.enhance import (EnhanceTask, follow_upper_band, frame_labels,
                                    multi_resolution_loss, overlap_add, shipped_metadata,
                                    si_sdr_loss, spectra, spectral_loss, speech_shortfall)
from qelmodel.train import loop
from qelmodel.train.loop import TrainConfig, export_weights, learning_rate, run

RATE = 48000


@pytest.fixture(scope="module")
def corpus_dir(tmp_path_factory):
    """Eight utterances of harmonic bursts written as a corpus (no synthesiser needed)."""
    d = tmp_path_factory.mktemp("corpus")
    rng = np.random.default_rng(0)
    audio, labels, index, off = [], [], [], 0
    for i in range(8):
        n = int(rng.uniform(0.6, 1.0) * 100) * 480
        t = np.arange(n) / RATE
        x = sum(0.1 / k * np.sin(2 * np.pi * 150 * k * t) for k in range(1, 8))
        x = (x * (np.abs(t - t.mean()) < 0.25)).astype(np.float32)
        audio.append(np.round(x * 32767).astype(np.int16))
        labels.append(speech_frames(x, RATE))
        index.append(dict(offset=off, length=n, voice="tone", edge_hz=20000.0, text=""))
        off += n
    np.concatenate(audio).tofile(d / "speech.i16")
    np.concatenate(labels).tofile(d / "speech.u8")
    (d / "index.json").write_text(json.dumps(dict(summary=dict(rate=RATE), utterances=index)))
    return str(d)


def small_config(out, corpus_dir, steps, **kw):
    task = dict(corpus_dir=corpus_dir, preset="mid",
                overrides=dict(conv_channels=8, emb_hidden=32, linear_groups=4))
    return TrainConfig(out=str(out), export=str(out / "model.qelmodel"), steps=steps, batch=2,
                       seconds=0.5, warmup=2, threads=1, workers=0, checkpoint_every=1,
                       validate_every=2, validation_batches=1, task=task, **kw)


def weights(out):
    return torch.load(out / "checkpoint.pt", weights_only=False)["net"]


@pytest.mark.parametrize("ranks", [1, 2])
def test_a_resumed_run_continues_like_an_uninterrupted_one(corpus_dir, tmp_path, ranks):
    whole = tmp_path / "whole"
    run(EnhanceTask(), small_config(whole, corpus_dir, 4, ranks=ranks), progress=False)
    parts = tmp_path / "parts"
    run(EnhanceTask(), small_config(parts, corpus_dir, 2, ranks=ranks), progress=False)
    summary = run(EnhanceTask(), small_config(parts, corpus_dir, 4, ranks=ranks),
                  progress=False)
    assert summary["steps"] == 4
    a, b = weights(whole), weights(parts)
    assert a.keys() == b.keys()
    for k in a:
        torch.testing.assert_close(b[k], a[k], rtol=1e-5, atol=1e-6, msg=k)
    rows = (parts / "loss.tsv").read_text().splitlines()
    assert rows[0].split("\t")[:4] == ["step", "seconds", "lr", "loss"]
    assert [int(r.split("\t")[0]) for r in rows[1:]] == [1, 2, 3, 4]
    assert rows[1:] != [] and all(np.isfinite(float(r.split("\t")[3])) for r in rows[1:])
    # validations at steps 2 and 4; the best of them is what was exported
    vals = [float(r.split("\t")[5]) for r in rows[1:] if r.split("\t")[5]]
    assert len(vals) == 2 and summary["best_validation"] == pytest.approx(min(vals), abs=1e-5)


@pytest.mark.parametrize("ranks, workers", [(1, 0), (2, 1)])
def test_a_time_budget_stops_at_a_step_with_a_checkpoint(corpus_dir, tmp_path, ranks, workers):
    cfg = small_config(tmp_path, corpus_dir, 1000, max_minutes=1e-9, ranks=ranks)
    cfg.workers = workers
    summary = run(EnhanceTask(), cfg, progress=False)
    assert summary["steps"] == 1
    assert torch.load(tmp_path / "checkpoint.pt", weights_only=False)["step"] == 1
    assert (tmp_path / "model.qelmodel").stat().st_size == summary["bytes"]


def test_stop_at_keeps_the_schedule_and_its_checkpoint_exports_alone(corpus_dir, tmp_path):
    """Stopping at step 2 of 4 leaves the weights an uninterrupted run had at step 2 (same
    learning rates), and exporting that checkpoint gives the container of those weights."""
    whole = tmp_path / "whole"
    run(EnhanceTask(), small_config(whole, corpus_dir, 4), progress=False)
    stopped = tmp_path / "stopped"
    assert run(EnhanceTask(), small_config(stopped, corpus_dir, 4, stop_at=2),
               progress=False)["steps"] == 2
    def rates(d):
        return [r.split("\t")[2] for r in (d / "loss.tsv").read_text().splitlines()[1:]]
    assert rates(stopped) == rates(whole)[:2]
    ckpt = torch.load(stopped / "checkpoint.pt", weights_only=False)
    assert ckpt["step"] == 2
    cfg = small_config(tmp_path / "export", corpus_dir, 4)
    (tmp_path / "export").mkdir()
    summary = export_weights(EnhanceTask(), cfg, str(stopped / "checkpoint.pt"))
    assert summary["steps"] == 2 and (tmp_path / "export" / "model.qelmodel").stat().st_size
    again = small_config(tmp_path / "again", corpus_dir, 4)
    (tmp_path / "again").mkdir()
    export_weights(EnhanceTask(), again, str(stopped / "checkpoint.pt"))
    assert (tmp_path / "again" / "model.qelmodel").read_bytes() == \
        (tmp_path / "export" / "model.qelmodel").read_bytes()


def test_the_export_runs_in_the_engine_with_its_detector_and_smart_mixer(corpus_dir,
                                                                        tmp_path):
    qel_sdk = pytest.importorskip("qel_sdk")
    from qel_sdk import _qel_sdk
    cfg = small_config(tmp_path, corpus_dir, 2)
    run(EnhanceTask(), cfg, progress=False)
    model = qel_sdk.Model.from_file(cfg.export)
    info = _qel_sdk._model_info(model)
    assert model.get_optimal_sample_rate() == 48000 and model.get_id() == "qel-enhance-48k"
    assert info["network_kind"] == 2 and "vad channels" in info["network_config"]
    assert info["arena_sizes"] == info["needed_arena_sizes"]
    proc = qel_sdk.Processor(model, qel_sdk.ProcessorConfig.optimal(model, sample_rate=48000))
    rng = np.random.default_rng(1)
    out = np.concatenate([proc.process((0.1 * rng.standard_normal(480)).astype(np.float32))
                          for _ in range(50)])
    assert np.isfinite(out).all()


def test_the_shipped_metadata_carries_the_detector_defaults_and_the_smart_mixer(corpus_dir,
                                                                               tmp_path):
    task = EnhanceTask()
    cfg = small_config(tmp_path, corpus_dir, 1)
    net = task.network(cfg)
    meta = shipped_metadata(net, cfg.task)
    assert meta.stft.sample_rate == 48000 and meta.lookahead_frames == net.df_lookahead
    assert meta.default_enhancement_level == 1.0 and meta.vad.sensitivity == 0.5
    oa = meta.dynamic_oa
    assert (oa.vad_threshold_max, oa.vad_threshold_low_clip, oa.max_dry_wet) == (0.3, 0.1, 1.0)
    assert shipped_metadata(net, {"smart_mixer": {"max_dry_wet": 0.8}}).dynamic_oa.max_dry_wet \
        == pytest.approx(0.8)
    assert shipped_metadata(net, {"smart_mixer": False}).dynamic_oa is None


@pytest.mark.parametrize("step,expected", [(0, 0.5e-3), (1, 1e-3), (2, 1e-3), (11, 1e-4)])
def test_learning_rate_warms_up_then_decays_to_the_floor(step, expected):
    cfg = TrainConfig(out="", export="", steps=11, warmup=2, lr=1e-3, min_lr=1e-4)
    assert learning_rate(cfg, step) == pytest.approx(expected)


def test_spectra_are_the_engines_hann_frames():
    rng = np.random.default_rng(2)
    x = rng.standard_normal(960 * 3).astype(np.float32)
    s = spectra(torch.from_numpy(x)[None], 960, 480)[0].numpy()
    win = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(960) / 960)
    for t in range(s.shape[0]):
        ref = np.fft.rfft(x[t * 480:t * 480 + 960] * win)
        np.testing.assert_allclose(s[t, 0] + 1j * s[t, 1], ref, rtol=1e-4, atol=1e-3)


def test_spectral_loss_is_zero_only_for_the_target_and_ignores_level_below_compression():
    rng = np.random.default_rng(3)
    s = torch.from_numpy(rng.standard_normal((1, 4, 2, 9)).astype(np.float32))
    zero = spectral_loss(s, s)
    assert float(zero[0]) == 0 and float(zero[1]) == 0
    mag, cplx = spectral_loss(-s, s)  # same magnitudes, opposite phase
    assert float(mag) == pytest.approx(0, abs=1e-6) and float(cplx) > 0


def test_frame_labels_take_the_newest_hop_of_each_frame():
    np.testing.assert_array_equal(frame_labels(np.array([0, 1, 1, 0, 0], np.uint8), 4),
                                  [1, 1, 0, 0])


def test_overlap_add_inverts_the_spectra_inside_the_first_and_last_frame():
    x = torch.randn(2, 4800 + 960, dtype=torch.float32)
    y = overlap_add(spectra(x, 960, 480), 960, 480)
    assert y.shape == x.shape
    torch.testing.assert_close(y[:, 480:-480], x[:, 480:-480], atol=1e-5, rtol=0)


def test_speech_shortfall_counts_removed_speech_not_left_noise():
    s = spectra(torch.randn(1, 9600), 960, 480)
    assert float(speech_shortfall(s, s)) == 0.0
    assert float(speech_shortfall(2 * s, s)) == 0.0  # too much left: no shortfall
    assert float(speech_shortfall(0.5 * s, s)) > 0.0


def test_multi_resolution_loss_is_zero_only_at_the_target_and_hears_a_short_click():
    """A 2 ms click counts, though less than halving the whole signal."""
    rng = np.random.default_rng(0)
    s = torch.from_numpy(rng.standard_normal((1, 24000)).astype(np.float32)) * 0.1
    y = s.clone()
    y[0, 12000:12096] += 1.0
    assert float(multi_resolution_loss(s, s)) == 0.0
    assert float(multi_resolution_loss(y, s)) > 0.0
    assert float(multi_resolution_loss(y, s)) < float(multi_resolution_loss(0.5 * s, s))


def test_si_sdr_loss_is_minus_the_sdr_of_examples_with_speech_only():
    rng = np.random.default_rng(2)
    s = torch.from_numpy(rng.standard_normal((3, 4000)).astype(np.float32))
    noise = torch.from_numpy(rng.standard_normal((3, 4000)).astype(np.float32))
    y = 0.3 * s + 0.1 * noise  # the scale does not count: 20 log10(3) = 9.54 dB
    expected = 20 * np.log10(3 * np.linalg.norm(s[0]) / np.linalg.norm(noise[0]))
    assert float(si_sdr_loss(y[:1], s[:1])) == pytest.approx(-expected, abs=0.05)
    silent = s.clone()
    silent[1:] = 0  # noise-only examples: no SDR, so they leave the mean alone
    assert float(si_sdr_loss(y, silent)) == pytest.approx(float(si_sdr_loss(y[:1], s[:1])),
                                                         abs=1e-4)
    assert float(si_sdr_loss(y[1:], silent[1:])) == 0.0
    y.requires_grad_(True)
    si_sdr_loss(y, s).backward()
    assert torch.isfinite(y.grad).all()


def test_follow_upper_band_gives_the_band_above_the_edge_the_gain_below_it():
    """Speech at half the input's amplitude below an edge of 8 kHz: above the edge the target
    becomes half the input (noise and all), frame by frame; a pause (no speech) closes it, the
    band below the edge and an example without an edge stay as they were."""
    fft, hop, bin_hz = 960, 480, RATE / 960
    x = spectra(torch.randn(2, 9600), fft, hop)
    s = 0.5 * x.clone()
    s[:, 5:] = 0  # a pause from frame 5 on
    k = int(8000 / bin_hz)
    out = follow_upper_band(s, x, [8000.0, 0.0], bin_hz)
    assert torch.allclose(out[0, :5, :, k:], 0.5 * x[0, :5, :, k:], atol=1e-6)
    assert torch.all(out[0, 5:] == 0)
    assert torch.equal(out[0, :, :, :k], s[0, :, :, :k])
    assert torch.equal(out[1], s[1])
    louder = follow_upper_band(2 * x, x, [8000.0], bin_hz)  # never more than the input
    assert torch.allclose(louder[0, :, :, k:], x[0, :, :, k:], atol=1e-6)


def test_mixtures_carry_the_lowest_band_edge_of_their_utterances(corpus_dir):
    from qelmodel.data import Corpus, Mixer
    corpus = Corpus.load(corpus_dir)
    assert Mixer(corpus).example(np.random.default_rng(0), 1.0).edge_hz == 20000.0
    corpus.index = [dict(e, edge_hz=7000.0 if i % 2 else 9922.5)
                    for i, e in enumerate(corpus.index)]
    edges = {Mixer(corpus).example(np.random.default_rng(i), 3.0).edge_hz for i in range(8)}
    assert edges <= {7000.0, 9922.5} and 7000.0 in edges


def test_a_fresh_run_starts_from_init_weights(corpus_dir, tmp_path):
    first = tmp_path / "first"
    run(EnhanceTask(), small_config(first, corpus_dir, 2), progress=False)
    tuned = tmp_path / "tuned"
    run(EnhanceTask(), small_config(tuned, corpus_dir, 1, init=str(first / "checkpoint.pt"),
                                    lr=0.0, min_lr=0.0), progress=False)
    for k, v in weights(first).items():  # a learning rate of 0 keeps the weights it started from
        assert torch.equal(v, weights(tuned)[k]), k


def test_ranks_take_the_step_of_the_mean_loss_over_their_own_batches(corpus_dir, tmp_path):
    """Two ranks update as one process would on the mean of rank 0's batch (the batch a
    single-process run sees) and rank 1's batch of its own seed, with clipping and the
    schedule unchanged; the log holds the mean loss."""
    cfg = small_config(tmp_path / "two", corpus_dir, 3, ranks=2, clip=0.05)
    run(EnhanceTask(), cfg, progress=False)
    alone = small_config(tmp_path / "alone", corpus_dir, 3, clip=0.05)
    task = EnhanceTask()
    net, opt, _, _, _ = loop._start(task, alone)
    net.train()
    means = []
    for step in range(3):
        for g in opt.param_groups:
            g["lr"] = learning_rate(alone, step)
        losses = [task.loss(net, loop._Batches(task, alone, rank=r)[step])[0] for r in (0, 1)]
        mean = (losses[0] + losses[1]) / 2
        means.append(float(mean.detach()))
        opt.zero_grad()
        mean.backward()
        torch.nn.utils.clip_grad_norm_(net.parameters(), alone.clip)
        opt.step()
    two = weights(tmp_path / "two")
    for k, v in net.state_dict().items():
        torch.testing.assert_close(two[k], v, rtol=1e-5, atol=1e-6, msg=k)
    rows = (tmp_path / "two" / "loss.tsv").read_text().splitlines()[1:]
    assert [float(r.split("\t")[3]) for r in rows] == pytest.approx(means, abs=1e-5)
    # rank 1 learns from other examples than rank 0
    b0, b1 = (loop._Batches(task, alone, rank=r)[0][0] for r in (0, 1))
    assert not torch.equal(b0, b1)
