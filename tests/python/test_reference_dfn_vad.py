"""The torch reference detector: its sequence form against frame-by-frame streaming, the frames
its encoder reads, and the containers the exporter writes for it."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

torch = pytest.importorskip("torch")
torch.set_num_threads(1)  # tiny tensors: extra threads only contend

from qelmodel import metadata as md  # noqa: E402
from qelmodel import network as nw  # noqa: E402
from qelmodel import oracle  # noqa: E402
from qelmodel.export import (dfn_vad_network, export_dfn_vad, preset_vad_config,  # noqa: E402
                             preset_vad_model)
from qelmodel.reference import noise_spectra, random_dfn_vad  # noqa: E402
from qelmodel.tensors import standard_strides  # noqa: E402

TOOLS = Path(__file__).resolve().parents[2] / "tools"


def stream(net, spectra):
    """Feeds [T, 2, F] one frame per call, as the runner does."""
    state = net.zero_state()
    window = torch.zeros(1, 2, net.bins, net.window, dtype=spectra.dtype)
    out = []
    for frame in spectra:
        window = torch.cat([window[..., 1:], frame.reshape(1, 2, net.bins, 1)], dim=-1)
        p, state = net.forward_frame(window, state)
        out.append(p[0, 0])
    return torch.stack(out), state


def rel_err(a, b):
    return float((a - b).abs().max() / max(float(b.abs().max()), 1e-6))


def build(cfg, seed=0, frames=40):
    rng = np.random.default_rng(seed)
    net = random_dfn_vad(cfg, rng)
    return net, torch.from_numpy(noise_spectra(net.fft_size, net.hop_size, frames, rng))


SMALL = [n for n in oracle.VAD_NETWORKS if "full" not in n and "48k" not in n]


@pytest.mark.parametrize("name", SMALL)
def test_sequence_form_equals_streaming(name):
    net, spectra = build(oracle.VAD_NETWORKS[name][0])
    with torch.no_grad():
        p_seq, h_seq = net(spectra[None])
        p_str, h_str = stream(net, spectra)
    assert p_seq.shape == (1, spectra.shape[0])
    assert rel_err(p_seq[0], p_str) < 1e-5 and rel_err(h_seq, h_str) < 1e-5
    # random weights still give a probability that follows the input
    assert 0.0 < float(p_str.min()) < float(p_str.max()) < 1.0
    assert float(p_str.std()) > 1e-3


def test_realistic_size_sequence_equals_streaming_over_a_few_frames():
    net, spectra = build(preset_vad_config("full", 16000), frames=8)
    with torch.no_grad():
        p_seq, _ = net(spectra[None])
        p_str, _ = stream(net, spectra)
    assert net.bins == 161 and rel_err(p_seq[0], p_str) < 1e-5


def test_zero_window_gives_features_of_minus_2_5_and_one_probability():
    net, _ = build(oracle.VAD_NETWORKS["vad_lookahead2_conv1_extra1_plain"][0])
    seen = []
    net.encoder.erb_in_conv.register_forward_pre_hook(lambda m, i: seen.append(i[0].clone()))
    zeros = torch.zeros(1, 2, net.bins, net.window)
    with torch.no_grad():
        a, _ = net.forward_frame(zeros, net.zero_state())
        b, _ = net.forward_frame(zeros, net.zero_state())
    assert torch.equal(seen[0], torch.full_like(seen[0], -2.5))
    assert float(a) == float(b) and 0.0 < float(a) < 1.0


@pytest.mark.parametrize("window,lookahead,conv_lookahead,kt", [
    (3, 0, 0, 3), (4, 2, 1, 3), (5, 2, 2, 2), (3, 1, 0, 2), (6, 3, 0, 1)])
def test_encoder_reads_exactly_its_input_frames(window, lookahead, conv_lookahead, kt):
    """Frames [e - kt, e), e = conv_lookahead + W - lookahead_frames, and no others."""
    cfg = oracle.small_vad_config(window_frames=window, lookahead_frames=lookahead,
                                  conv_lookahead=conv_lookahead, input_kernel=(kt, 3))
    net, spectra = build(cfg)
    e = conv_lookahead + window - lookahead
    base = spectra[:window].permute(1, 2, 0)[None]  # [1, 2, F, W], no silent frame
    with torch.no_grad():
        p0, _ = net.forward_frame(base, net.zero_state())
        for t in range(window):
            moved = base.clone()
            moved[..., t] *= 3.0
            p, _ = net.forward_frame(moved, net.zero_state())
            assert (float(p) != float(p0)) == (e - kt <= t < e), t


def test_bad_frame_configurations_are_refused():
    for change in (dict(lookahead_frames=3), dict(lookahead_frames=1, conv_lookahead=2),
                   dict(window_frames=2)):
        with pytest.raises(ValueError):
            random_dfn_vad(oracle.small_vad_config(**change), 0, calibrate=False)


def stored_values(layout, ref):
    region = layout.data[layout.data_offset:layout.data_offset + layout.data_length]
    storage = np.frombuffer(region, "<f4", (ref.end - ref.start) // 4, ref.start)
    dims, strides = ref.dims[4 - ref.ndim:], ref.strides[4 - ref.ndim:]
    return np.lib.stride_tricks.as_strided(storage, dims, [4 * s for s in strides])


@pytest.mark.parametrize("orientation", ["mixed", "torch", "contiguous"])
def test_every_stored_tensor_reads_back_as_the_torch_value(orientation):
    net = random_dfn_vad(oracle.VAD_NETWORKS["vad_lookahead2_conv2_time_kernels_extra2"][0], 1)
    model = export_dfn_vad(net, sample_rate=24000, orientation=orientation)
    layout = model.layout()
    _, logical = dfn_vad_network(net, orientation)
    params = list(net.parameters())
    buffers = [b for n, b in net.named_buffers() if "num_batches" not in n]
    assert len(layout.tensors) == len(logical) == len(params) + len(buffers)
    for ref, want in zip(layout.tensors, logical):
        np.testing.assert_array_equal(stored_values(layout, ref), want)
    fb = layout.tensors[0]
    assert fb.dims[2:] == (49, 12)
    assert (list(fb.strides) == standard_strides(fb.dims[4 - fb.ndim:])) == (
        orientation == "contiguous")
    assert len(model.network.params.vad_decoder.convs) == 2


def test_metadata_frames_like_the_network_with_the_detector_defaults():
    model = preset_vad_model("small", seed=2, sample_rate=48000)
    meta, net = model.metadata, model.network
    assert isinstance(meta, md.Vad) and isinstance(net, nw.DfnVad)
    assert (meta.stft.sample_rate, meta.stft.fft_size, meta.stft.window_size,
            meta.stft.hop_size) == (48000, 960, 960, 480)
    assert meta.lookahead_frames == net.config.lookahead_frames == 1
    assert float(np.float32(meta.vad.sensitivity)) == np.float32(0.5)
    assert (meta.vad.minimum_speech_duration.nanos, meta.vad.speech_hold_duration.nanos) == (
        30_000_000, 50_000_000)
    assert model.id == "dfn-vad-small-48k-random"
    assert preset_vad_config("full", 16000).fft_size == 320


def test_export_command_writes_a_detector_preset(tmp_path):
    out = tmp_path / "vad.qelmodel"
    env = dict(os.environ, PYTHONPATH=str(TOOLS))
    run = subprocess.run([sys.executable, "-m", "qelmodel.export", "--kind", "vad", "--preset",
                          "small", str(out)], env=env, capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    assert out.stat().st_size > 10_000 and "dfn-vad-small-16k-random" in run.stdout
    bad = subprocess.run([sys.executable, "-m", "qelmodel.export", "--kind", "dfn", "--preset",
                          "small", str(out)], env=env, capture_output=True, text=True,
                         timeout=120)
    assert bad.returncode != 0


def test_detector_cases(tmp_path):
    files = oracle.write_vad_cases(str(tmp_path), frames=4)
    assert {f[:-5] for f in files if f.endswith(".case")} == set(oracle.VAD_NETWORKS)
    assert sum(f.startswith("refused_") for f in files) == 7
