"""DeepFilterNet models through the Python package: the enhance command on real audio at several
host rates and block sizes, the arena sizes a processor allocates, and the info command."""

import subprocess
import sys

import numpy as np
import pytest

torch = pytest.importorskip("torch")

import qel_sdk  # noqa: E402
from qelmodel import export  # noqa: E402
from qelmodel.reference import dfn as ref  # noqa: E402

GIB = 1 << 30


@pytest.fixture(scope="module")
def full_model(tmp_path_factory):
    path = tmp_path_factory.mktemp("dfn") / "full.qelmodel"
    export.write_model(export.with_measured_arenas(export.preset_model("full", seed=3)), path)
    return path


def small_model(arena_sizes):
    net = ref.random_dfn(export.full_config(conv_channels=8, emb_hidden=16, fft_size=320,
                                            hop_size=160, erb_bands=16, df_bins=32), 5)
    return export.export_dfn(net, sample_rate=16000, arena_sizes=arena_sizes)


@pytest.mark.parametrize("rate,block", [(48000, 480), (48000, 512), (44100, 441), (44100, 1000),
                                        (16000, 160), (16000, 333)])
def test_enhance_command_streams_noisy_speech(full_model, enhance_noisy_speech, rate, block):
    audio, out = enhance_noisy_speech(full_model, rate, block)
    assert np.all(np.isfinite(out))
    # The network runs (a random one changes the signal) and stays bounded.
    assert not np.allclose(out, audio, atol=1e-4)
    assert np.max(np.abs(out)) < 100


def test_processor_allocates_what_the_network_needs_not_what_is_declared(tmp_path):
    # A container declaring 16 GiB of heap still gets a processor, and its memory stays near what
    # the network needs (measured in a fresh interpreter so nothing else counts).
    path = tmp_path / "huge.qelmodel"
    export.write_model(small_model((GIB, GIB, 16 * GIB)), path)
    code = f"""
import numpy as np, qel_sdk
def rss():
    for line in open('/proc/self/status'):
        if line.startswith('VmRSS:'):
            return int(line.split()[1]) * 1024
model = qel_sdk.Model.from_file({str(path)!r})
before = rss()
p = qel_sdk.Processor(model, qel_sdk.ProcessorConfig.optimal(model, sample_rate=16000))
for _ in range(50):
    p.process(np.zeros(160, dtype=np.float32))
print(rss() - before)
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) < 64 << 20


@pytest.mark.parametrize("which", ["linear", "stack", "heap"])
def test_declared_arenas_below_the_need_are_refused_with_the_sizes(tmp_path, which):
    needed = export.measured_arena_sizes(small_model((GIB, GIB, GIB)))
    assert needed is not None and needed[1] > 0 and needed[2] > 0
    sizes = list(needed)
    index = ["linear", "stack", "heap"].index(which)
    if sizes[index] == 0:
        pytest.skip(f"the network needs no {which} arena")
    sizes[index] -= 64
    path = tmp_path / "small.qelmodel"
    export.write_model(small_model(tuple(sizes)), path)
    model = qel_sdk.Model.from_file(path)
    with pytest.raises(qel_sdk.ModelInvalidError) as e:
        qel_sdk.Processor(model, qel_sdk.ProcessorConfig.optimal(model, sample_rate=16000))
    assert f"the {which} arena is declared with {sizes[index]} bytes" in str(e.value)
    assert f"needs {needed[index]} bytes" in str(e.value)
    # Exactly the measured sizes are enough.
    exact = tmp_path / "exact.qelmodel"
    export.write_model(small_model(needed), exact)
    m = qel_sdk.Model.from_file(exact)
    qel_sdk.Processor(m, qel_sdk.ProcessorConfig.optimal(m, sample_rate=16000))


def test_info_prints_configuration_weights_and_arenas(full_model):
    done = subprocess.run([sys.executable, "-m", "qel_sdk", "info", full_model],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    text = done.stdout
    assert "network:" in text and "Dfn" in text
    assert "fft_size 960" in text and "conv_channels 64" in text and "emb_hidden 256" in text
    weights = int(text.split("weights:")[1].split()[0])
    assert 2_000_000 < weights < 3_000_000
    assert "arenas needed:" in text


def small_net(**overrides):
    cfg = dict(conv_channels=8, emb_hidden=16, fft_size=320, hop_size=160, erb_bands=16,
               df_bins=32)
    cfg.update(overrides)
    return ref.random_dfn(export.full_config(**cfg), 5)


def mixer_model(net, rng_seed=2):
    from qelmodel import factories as fx

    stft = fx.stft_config(16000, net.fft_size, net.hop_size)
    meta = fx.enhancement_metadata(stft, lookahead_frames=net.df_lookahead,
                                   dynamic_oa=fx.dynamic_oa_config(np.random.default_rng(rng_seed)))
    return export.export_dfn(net, sample_rate=16000, metadata=meta, arena_sizes=(GIB,) * 3)


def test_mixer_models_run_on_the_networks_own_speech_probability(tmp_path):
    path = tmp_path / "mixer.qelmodel"
    export.write_model(mixer_model(small_net()), path)
    model = qel_sdk.Model.from_file(path)
    p = qel_sdk.Processor(model, qel_sdk.ProcessorConfig.optimal(model, sample_rate=16000))
    rng = np.random.default_rng(0)
    outs = [p.process((0.1 * rng.standard_normal(160)).astype(np.float32)) for _ in range(300)]
    assert np.all(np.isfinite(np.concatenate(outs)))
    # Without a detector head the mixer could only fail while processing: refused up front.
    path2 = tmp_path / "mixer_no_vad.qelmodel"
    export.write_model(mixer_model(small_net(vad=None)), path2)
    m2 = qel_sdk.Model.from_file(path2)
    with pytest.raises(qel_sdk.ModelTypeUnsupportedError):
        qel_sdk.Processor(m2, qel_sdk.ProcessorConfig.optimal(m2, sample_rate=16000))


@pytest.mark.parametrize("damage", ["wrong_shape", "bad_lookahead", "transposed_upsampling"])
def test_damaged_records_are_refused_at_processor_creation(tmp_path, damage):
    import dataclasses

    from qelmodel import network as nw
    from qelmodel.tensors import Tensor

    model = small_model((GIB, GIB, GIB))
    dfn = model.network
    if damage == "wrong_shape":
        # The ERB filterbank with one band too few: no read may go past it.
        fb = dfn.params.erb_fb
        arr = np.zeros((fb.dims[0], fb.dims[1] - 1), dtype=np.float32)
        dfn.params.erb_fb = Tensor.from_array(arr)
    elif damage == "bad_lookahead":
        dfn.config = dataclasses.replace(dfn.config, conv_lookahead=dfn.config.df_lookahead + 1)
    else:
        dfn.config = dataclasses.replace(dfn.config, upsample=nw.UpsampleConv.Transposed)
    path = tmp_path / "damaged.qelmodel"
    export.write_model(model, path)
    m = qel_sdk.Model.from_file(path)
    with pytest.raises(qel_sdk.ModelInvalidError) as e:
        qel_sdk.Processor(m, qel_sdk.ProcessorConfig.optimal(m, sample_rate=16000))
    assert "(" in str(e.value)  # the detail says what is wrong
