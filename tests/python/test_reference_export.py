"""The exporter's containers and the oracle case files, read back byte for byte."""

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
from qelmodel.casefile import CaseTensor, decode_case, encode_case, read_case  # noqa: E402
from qelmodel.export import dfn_network, export_dfn  # noqa: E402
from qelmodel.reference import random_dfn  # noqa: E402
from qelmodel.tensors import Tensor, standard_strides  # noqa: E402

TOOLS = Path(__file__).resolve().parents[2] / "tools"


def stored_values(layout, ref):
    """A tensor reference's logical values, read from the container bytes."""
    region = layout.data[layout.data_offset:layout.data_offset + layout.data_length]
    storage = np.frombuffer(region, "<f4", (ref.end - ref.start) // 4, ref.start)
    dims = ref.dims[4 - ref.ndim:]
    strides = ref.strides[4 - ref.ndim:]
    return np.lib.stride_tricks.as_strided(storage, dims, [4 * s for s in strides])


@pytest.fixture(scope="module")
def vad_film_net():
    cfg = oracle.small_config(vad=nw.VadConfig(0, 4, (1, 3), 2, 0),
                              speaker_fusion=nw.SpeakerFusionConfig(16, 8, 5))
    return random_dfn(cfg, 3)


@pytest.mark.parametrize("orientation", ["mixed", "torch", "contiguous"])
def test_every_stored_tensor_reads_back_as_the_torch_value(vad_film_net, orientation):
    model = export_dfn(vad_film_net, sample_rate=16000, orientation=orientation,
                       arena_sizes=(1000, 2000, 3000))
    layout = model.layout()
    _, logical = dfn_network(vad_film_net, orientation)
    params = [p for p in vad_film_net.parameters()]
    buffers = [b for n, b in vad_film_net.named_buffers() if "num_batches" not in n]
    assert len(layout.tensors) == len(logical) == len(params) + len(buffers)
    standard = []
    for ref, want in zip(layout.tensors, logical):
        np.testing.assert_array_equal(stored_values(layout, ref), want)
        standard.append(list(ref.strides) == standard_strides(ref.dims[4 - ref.ndim:]))
    # ERB filterbanks (first and last) are always transposed views
    for ref, shape in ((layout.tensors[0], (33, 8)), (layout.tensors[-1], (8, 33))):
        assert ref.dims[2:] == shape and not standard[layout.tensors.index(ref)]
        assert ref.strides[2:] == (1, shape[0])
    views = sum(not s for s in standard)
    if orientation == "contiguous":
        assert views == 2
    else:
        assert views > 10
    assert (model.linear_bytes, model.stack_bytes, model.heap_bytes) == (1000, 2000, 3000)


def test_metadata_frames_like_the_network(vad_film_net):
    model = export_dfn(vad_film_net, sample_rate=16000, model_id="x")
    meta = model.metadata
    assert isinstance(meta, md.Enhancement) and meta.lookahead_frames == 2
    assert (meta.stft.sample_rate, meta.stft.fft_size, meta.stft.window_size,
            meta.stft.hop_size) == (16000, 64, 64, 32)
    net = model.network
    assert isinstance(net, nw.Dfn) and net.config is vad_film_net.config
    assert len(net.params.vad_decoder.convs) == 2 and net.params.film is not None
    assert model.to_bytes()[2:7] == bytes([0x5B, 0x7E, 0x2D, 0x91, 0xE4])


def test_case_file_round_trip_keeps_strides():
    base = np.arange(12, dtype=np.float32).reshape(3, 4)
    entries = {"layer": "x", "config": [1, -2, 3], "t": Tensor.transposed(base),
               "plain": np.ones((2, 1, 3), np.float32), "empty": []}
    back = decode_case(encode_case(entries))
    assert back["layer"] == "x" and back["config"] == [1, -2, 3] and back["empty"] == []
    assert isinstance(back["t"], CaseTensor) and back["t"].strides == (1, 4)
    np.testing.assert_array_equal(back["t"].value, base.T)
    assert back["plain"].dims == (2, 1, 3) and back["plain"].strides == (3, 3, 1)


def gru_numpy(case):
    """The recurrence written out from the gate formulas, independent of torch."""
    layers, hidden, _, batch_first, bias = case["config"]
    x = case["input"].value.astype(np.float64)
    if x.ndim == 2:
        x = x[:, None]
    elif batch_first:
        x = x.transpose(1, 0, 2)
    h = np.zeros((layers, x.shape[1], hidden))
    if "h0" in case:
        h = case["h0"].value.reshape(layers, x.shape[1], hidden).astype(np.float64)
    sig = lambda v: 1 / (1 + np.exp(-v))  # noqa: E731
    seq = x
    for l in range(layers):
        wih, whh = case[f"weight_ih_l{l}"].value, case[f"weight_hh_l{l}"].value
        bih = case[f"bias_ih_l{l}"].value if bias else np.zeros(3 * hidden)
        bhh = case[f"bias_hh_l{l}"].value if bias else np.zeros(3 * hidden)
        out = []
        for xt in seq:
            gi, gh = xt @ wih + bih, h[l] @ whh + bhh
            r = sig(gi[:, :hidden] + gh[:, :hidden])
            z = sig(gi[:, hidden:2 * hidden] + gh[:, hidden:2 * hidden])
            n = np.tanh(gi[:, 2 * hidden:] + r * gh[:, 2 * hidden:])
            h[l] = z * h[l] + (1 - z) * n
            out.append(h[l].copy())
        seq = np.stack(out)
    return seq, h


@pytest.fixture(scope="module")
def oracle_dir(tmp_path_factory):
    root = tmp_path_factory.mktemp("oracle")
    layers = oracle.write_layer_cases(str(root))
    networks = oracle.write_network_cases(str(root), frames=6)
    return root, layers, networks


def test_layer_cases_cover_every_kind_with_both_operand_layouts(oracle_dir):
    root, names, _ = oracle_dir
    kinds = {}
    operand_layouts = set()
    for name in names:
        case = read_case(root / "layers" / name)
        assert name.startswith(case["layer"] + "_") and isinstance(case["config"], list)
        assert "output" in case
        kinds[case["layer"]] = kinds.get(case["layer"], 0) + 1
        for key, value in case.items():
            if key.startswith(("weight_ih", "weight_hh")) or (case["layer"] == "linear"
                                                               and key == "weight"):
                operand_layouts.add(value.strides == (1, value.dims[0]))
    assert set(kinds) == {"activation", "conv2d", "conv1d", "linear", "gru", "batchnorm2d",
                          "batchnorm1d", "layernorm", "maxpool2d", "adaptive_maxpool2d",
                          "conv2d_norm_act", "conv2d_norm_act_pixel_shuffle",
                          "grouped_linear", "squeezed_gru", "complex_spectrogram_filter",
                          "film"}
    assert min(kinds.values()) >= 2 and operand_layouts == {True, False}


def test_gru_and_linear_cases_follow_the_operand_contract(oracle_dir):
    root, names, _ = oracle_dir
    for name in names:
        case = read_case(root / "layers" / name)
        if case["layer"] == "gru":
            out, h = gru_numpy(case)
            want = case["output"].value
            if case["config"][3] and want.ndim == 3:
                want = want.transpose(1, 0, 2)
            np.testing.assert_allclose(out.reshape(want.shape), want, rtol=1e-5, atol=1e-6)
            np.testing.assert_allclose(h.reshape(case["h_n"].dims), case["h_n"].value,
                                       rtol=1e-5, atol=1e-6)
        elif case["layer"] == "linear":
            x = case["input"].value.astype(np.float64)
            y = x @ case["weight"].value + (case["bias"].value if "bias" in case else 0)
            np.testing.assert_allclose(y, case["output"].value, rtol=1e-5, atol=1e-6)


def test_maxpool_cases_have_the_ceil_mode_sizes(oracle_dir):
    root, names, _ = oracle_dir

    def size(n, k, s, p, d, ceil):
        num = n + 2 * p - d * (k - 1) - 1
        if not ceil:
            return num // s + 1
        q = -(-num // s)
        return q + 1 if s * q < n + p else q

    for name in (n for n in names if n.startswith("maxpool2d_")):
        case = read_case(root / "layers" / name)
        kh, kw, sh, sw, ph, pw, dh, dw, ceil = case["config"]
        h, w = case["input"].dims[-2:]
        assert case["output"].dims[-2:] == (size(h, kh, sh, ph, dh, ceil),
                                            size(w, kw, sw, pw, dw, ceil))


def test_network_cases(oracle_dir):
    root, _, files = oracle_dir
    cases = [f for f in files if f.endswith(".case")]
    assert {f[:-5] for f in cases} == set(oracle.NETWORKS)
    assert "dfn_sigmoid.qelmodel" in files and "dfn_sigmoid.case" not in files
    for f in cases:
        name = f[:-5]
        cfg, _, with_speaker = oracle.NETWORKS[name]
        assert (root / "networks" / f"{name}.qelmodel").stat().st_size > 0
        case = read_case(root / "networks" / f)
        bins = int(cfg.fft_size) // 2 + 1
        assert case["layer"] == "dfn"
        assert case["spectra"].dims == case["output"].dims == (6, 2, bins)
        assert ("vad" in case) == (cfg.vad is not None)
        assert ("speaker" in case) == with_speaker
        assert np.isfinite(case["output"].value).all()


def test_export_command_writes_a_preset(tmp_path):
    out = tmp_path / "mid.qelmodel"
    env = dict(os.environ, PYTHONPATH=str(TOOLS))
    run = subprocess.run([sys.executable, "-m", "qelmodel.export", "--preset", "mid", str(out)],
                         env=env, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert out.stat().st_size > 1_000_000 and "dfn-mid-random" in run.stdout
