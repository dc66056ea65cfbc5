"""The torch reference FastEnhancer: its sequence form against frame-by-frame streaming, the
behaviours the engine must share with it, the preset sizes, and the exported model enhancing
audio through the package."""

import dataclasses
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

torch = pytest.importorskip("torch")
torch.set_num_threads(1)  # tiny tensors: extra threads only contend

from qelmodel import export  # noqa: E402
from qelmodel import network as nw  # noqa: E402
from qelmodel.oracle_fast_enhancer import NETWORKS, small_config, stream  # noqa: E402
from qelmodel.reference import FastEnhancer, noise_spectra, random_fast_enhancer  # noqa: E402
from qelmodel.reference.fast_enhancer import parameter_count  # noqa: E402


def rel_err(a, b):
    return float((a - b).abs().max() / max(float(b.abs().max()), 1e-6))


def build(cfg, seed=0, frames=30):
    rng = np.random.default_rng(seed)
    net = random_fast_enhancer(cfg, rng)
    return net, torch.from_numpy(noise_spectra(net.fft_size, net.fft_size // 2, frames, rng))


@pytest.mark.parametrize("name", ["fe_small", "fe_no_encoder_layers", "fe_no_blocks_stride1",
                                  "fe_lookahead2_three_layers", "fe_no_lookahead_taps1",
                                  "fe_all_lookahead_eight_blocks"])
def test_sequence_form_equals_streaming(name):
    net, spectra = build(NETWORKS[name])
    with torch.no_grad():
        y_seq, st_seq = net(spectra[None])
        y_str = stream(net, spectra)
        states = [s for s in net.zero_states()]
        for t in range(len(spectra)):
            window = net.windows(spectra[None])[0, t][None]
            _, states = net.forward_frame(window, states)
    assert rel_err(y_seq[0], y_str) < 1e-5
    for a, b in zip(st_seq, states):
        assert rel_err(a, b) < 1e-5
    # The highest bin is never filtered.
    assert torch.all(y_seq[..., -1] == 0)


def test_batched_sequences_are_independent():
    net, spectra = build(small_config(), frames=12)
    other = torch.flip(spectra, [0]) * 0.5
    with torch.no_grad():
        both, _ = net(torch.stack([spectra, other]))
        one, _ = net(spectra[None])
    assert rel_err(both[0], one[0]) < 1e-6


def test_output_is_frame_m_before_the_newest_filtered_by_its_window():
    # With every coefficient but tap W - 1 - M of the real part zeroed, the output is that frame
    # scaled: the upsampler's bias alone sets the coefficients.
    net, spectra = build(small_config(lookahead_frames=1, filter_taps=3), frames=6)
    up = net.output_upsampler.conv
    with torch.no_grad():
        up.weight.zero_()
        up.bias.zero_()
        w, s = net.window, int(net.config.stem_stride)
        tap = w - 1 - net.lookahead
        c = 2 * w
        for k in range(s):  # conv channel k * C + c of the pixel shuffle
            up.bias[k * c + tap] = 2.0
        y, _ = net(spectra[None])
    expected = 2.0 * spectra[:-1, :, :-1]
    assert rel_err(y[0, 1:, :, :-1], expected) < 1e-6


def test_refusals():
    for bad in (dict(decoder_layers=1), dict(lookahead_layers=3), dict(filter_taps=1),
                dict(stem_stride=3)):
        with pytest.raises(ValueError):
            FastEnhancer(small_config(**bad))
    net, _ = build(small_config(), frames=2)
    with pytest.raises(RuntimeError, match="Unexpected shape"):
        net.rnnformer.blocks[0](torch.zeros(1, 2, 3), None)


@pytest.mark.parametrize("name,params", [("tiny", 22_000), ("base", 92_000), ("small", 195_000)])
def test_presets_have_the_intended_sizes(name, params):
    net = FastEnhancer(export.fast_enhancer_preset_config(name))
    assert abs(parameter_count(net) - params) < 0.1 * params
    assert net.fft_size == 512 and net.freq == 64


def test_exported_record_follows_the_reference():
    net, _ = build(NETWORKS["fe_lookahead2_three_layers"], frames=2)
    model = export.export_fast_enhancer(net, model_id="fe")
    assert isinstance(model.network, nw.FastEnhancer)
    assert model.metadata.lookahead_frames == 2
    assert model.metadata.stft.hop_size == net.fft_size // 2
    p = model.network.params
    assert len(p.encoder_layers) == 3 and len(p.decoder_layers) == 3
    assert len(p.rnnformer_blocks) == int(net.config.rnnformer_blocks)


def test_export_command_writes_the_fast_enhancer_presets(tmp_path):
    out = tmp_path / "fe.qelmodel"
    env = dict(os.environ, PYTHONPATH=str(Path(__file__).resolve().parents[2] / "tools"))
    run = subprocess.run([sys.executable, "-m", "qelmodel.export", "--kind", "fe", "--preset",
                          "tiny", "--arena-sizes", "65536", "65536", "65536", str(out)],
                         env=env, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert out.stat().st_size > 10_000 and "fast-enhancer-tiny-random" in run.stdout
    # The detector's and DeepFilterNet's sizes are not FastEnhancer presets.
    bad = subprocess.run([sys.executable, "-m", "qelmodel.export", "--kind", "fe", "--preset",
                          "full", str(out)], env=env, capture_output=True, text=True,
                         timeout=120)
    assert bad.returncode != 0 and "--preset for fe" in bad.stderr


qel_sdk = pytest.importorskip("qel_sdk")


@pytest.fixture(scope="module")
def base_model(tmp_path_factory):
    path = tmp_path_factory.mktemp("fe") / "base.qelmodel"
    model = export.preset_fast_enhancer_model("base", seed=2)
    export.write_model(export.with_measured_arenas(model), path)
    return path


def test_measured_arenas_are_what_the_processor_needs(base_model):
    model = qel_sdk.Model.from_file(base_model)
    needed = export.measured_arena_sizes(export.preset_fast_enhancer_model("base", seed=2))
    assert needed is not None and needed[1] > 0 and needed[2] > 0
    config = qel_sdk.ProcessorConfig.optimal(model, sample_rate=16000)
    p = qel_sdk.Processor(model, config)
    out = p.process(np.zeros(config.block_size, dtype=np.float32))
    assert np.all(np.isfinite(out))


@pytest.mark.parametrize("change", [dict(channels=5), dict(decoder_layers=1),
                                    dict(filter_taps=1)])
def test_disagreeing_container_is_refused_at_processor_creation(tmp_path, change):
    net, _ = build(small_config(), frames=2)
    model = export.export_fast_enhancer(net)
    bad = dataclasses.replace(model.network,
                              config=dataclasses.replace(model.network.config, **change))
    path = tmp_path / "bad.qelmodel"
    export.write_model(dataclasses.replace(model, network=bad), path)
    loaded = qel_sdk.Model.from_file(path)
    with pytest.raises(qel_sdk.ModelInvalidError):
        qel_sdk.Processor(loaded, qel_sdk.ProcessorConfig.optimal(loaded, sample_rate=16000))


def test_info_prints_configuration_and_arenas(base_model):
    done = subprocess.run([sys.executable, "-m", "qel_sdk", "info", base_model],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    text = done.stdout
    assert "FastEnhancer" in text and "fft_size 512" in text and "filter_taps 3" in text
    assert "activation SiLU" in text and "arenas needed:" in text
    assert 90_000 < int(text.split("weights:")[1].split()[0]) < 100_000


@pytest.mark.parametrize("rate,block", [(48000, 480), (16000, 160), (16000, 256), (44100, 441)])
def test_enhance_command_streams_noisy_speech(base_model, enhance_noisy_speech, rate, block):
    audio, out = enhance_noisy_speech(base_model, rate, block, seconds=3)
    assert np.all(np.isfinite(out))
    # The network runs (a random one changes the signal) and stays bounded.
    assert not np.allclose(out, audio, atol=1e-4)
    assert np.max(np.abs(out)) < 100
