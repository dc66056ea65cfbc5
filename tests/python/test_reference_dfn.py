"""The torch reference enhancement network: its sequence form against frame-by-frame
streaming, and the behaviours the engine must share with it."""

import numpy as np
import pytest

torch = pytest.importorskip("torch")
torch.set_num_threads(1)  # tiny tensors: extra threads only contend

from qelmodel import network as nw  # noqa: E402
from qelmodel.export import full_config  # noqa: E402
from qelmodel.oracle import NETWORKS, small_config  # noqa: E402
from qelmodel.reference import DeepFilterNet, noise_spectra, random_dfn  # noqa: E402

A = nw.Activation


def stream(net, spectra, speaker=None):
    """Feeds [T, 2, F] one frame per call, as the runner does."""
    states = net.zero_states()
    window = torch.zeros(1, 2, net.bins, net.window, dtype=spectra.dtype)
    outs, vads = [], []
    for frame in spectra:
        window = torch.cat([window[..., 1:], frame.reshape(1, 2, net.bins, 1)], dim=-1)
        y, vad, states = net.forward_frame(window, states, speaker)
        outs.append(y[0, :, :, 0])
        vads.append(None if vad is None else vad[0, 0])
    return torch.stack(outs), (None if vads[0] is None else torch.stack(vads)), states


def rel_err(a, b):
    return float((a - b).abs().max() / max(float(b.abs().max()), 1e-6))


def build(cfg, seed=0, frames=40):
    rng = np.random.default_rng(seed)
    net = random_dfn(cfg, rng)
    spectra = torch.from_numpy(noise_spectra(net.fft_size, net.hop_size, frames, rng))
    speaker = None
    if net.film is not None:
        speaker = torch.from_numpy(rng.standard_normal((1, net.film.speaker_size))
                                   .astype(np.float32))
    return net, spectra, speaker


@pytest.mark.parametrize("name", ["dfn_small", "dfn_plain_linear_df_vad2",
                                  "dfn_no_lookahead_vad0_film1", "dfn_time_kernels_film2",
                                  "dfn_order3_kernel1"])
def test_sequence_form_equals_streaming(name):
    net, spectra, speaker = build(NETWORKS[name][0])
    with torch.no_grad():
        y_seq, vad_seq, st_seq = net(spectra[None], speaker)
        y_str, vad_str, st_str = stream(net, spectra, speaker)
    assert rel_err(y_seq[0], y_str) < 1e-5
    if net.vad_head is not None:
        assert rel_err(vad_seq[0], vad_str) < 1e-5
    else:
        assert vad_seq is None and vad_str is None
    for a, b in zip(st_seq, st_str):
        assert rel_err(a, b) < 1e-5


def test_full_size_sequence_equals_streaming_over_a_few_frames():
    net, spectra, _ = build(full_config(), frames=8)
    with torch.no_grad():
        y_seq, vad_seq, _ = net(spectra[None])
        y_str, vad_str, _ = stream(net, spectra)
    assert y_seq.shape == (1, 8, 2, 481) and vad_seq.shape == (1, 8)
    assert rel_err(y_seq[0], y_str) < 1e-5 and rel_err(vad_seq[0], vad_str) < 1e-5


def test_batched_sequences_are_independent_and_a_prefix_agrees():
    net, spectra, speaker = build(NETWORKS["dfn_time_kernels_film2"][0], frames=30)
    other = spectra.flip(0) * 0.5
    with torch.no_grad():
        both, _, _ = net(torch.stack([spectra, other]), speaker)
        one, _, _ = net(spectra[None], speaker)
        two, _, _ = net(other[None], speaker)
        first, _, _ = net(spectra[None, :17], speaker)
    assert rel_err(both[0], one[0]) < 1e-5 and rel_err(both[1], two[0]) < 1e-5
    assert rel_err(first[0], one[0, :17]) < 1e-5


def test_state_hand_over_between_calls_matches_one_call():
    net, spectra, _ = build(small_config(erb_gru_layers=3), frames=20)
    with torch.no_grad():
        whole, _, _ = stream(net, spectra)
        a, _, states = stream(net, spectra[:9])
        # restart the window but keep the states: the GRU part continues
        window = torch.zeros(1, 2, net.bins, net.window)
        for t in range(9 - net.window + 1, 9):
            window = torch.cat([window[..., 1:], spectra[t].reshape(1, 2, net.bins, 1)], -1)
        outs = []
        for frame in spectra[9:]:
            window = torch.cat([window[..., 1:], frame.reshape(1, 2, net.bins, 1)], -1)
            y, _, states = net.forward_frame(window, states)
            outs.append(y[0, :, :, 0])
    assert rel_err(torch.cat([a, torch.stack(outs)]), whole) < 1e-5


def test_zero_window_gives_zero_output():
    net, _, _ = build(small_config(vad=nw.VadConfig(0, 4, (1, 3), 1, 0)))
    with torch.no_grad():
        y, vad, _ = net.forward_frame(torch.zeros(1, 2, net.bins, net.window), net.zero_states())
    assert y.shape == (1, 2, net.bins, 1) and vad.shape == (1, 1)
    assert float(y.abs().max()) == 0.0 and 0.0 < float(vad) < 1.0


@pytest.mark.parametrize("df_order,df_lookahead", [(5, 2), (3, 0), (4, 1)])
def test_undeepfiltered_bins_come_from_frame_c_times_the_gain(df_order, df_lookahead):
    """With every band's mask at 1 the bins above df_bins pass frame c unchanged."""
    cfg = small_config(df_order=df_order, df_lookahead=df_lookahead,
                       conv_lookahead=min(2, df_lookahead))
    net, spectra, _ = build(cfg, frames=12)
    net.mask_out.register_forward_hook(lambda m, i, out: torch.ones_like(out))
    with torch.no_grad():
        window = spectra[-df_order:].permute(1, 2, 0)[None]  # [1, 2, F, W]
        y, _, _ = net.forward_frame(window, net.zero_states())
    c = df_order - df_lookahead - 1
    hi = net.df_bins
    assert torch.allclose(y[0, :, hi:, 0], window[0, :, hi:, c], rtol=1e-5, atol=1e-7)


def test_mask_below_floor_is_raised_to_1e_4():
    net, spectra, _ = build(small_config(), frames=6)
    net.mask_out.register_forward_hook(lambda m, i, out: torch.zeros_like(out))
    with torch.no_grad():
        window = spectra[-net.window:].permute(1, 2, 0)[None]
        y, _, _ = net.forward_frame(window, net.zero_states())
    hi = net.df_bins
    c = net.frame_index
    assert torch.allclose(y[0, :, hi:, 0], 1e-4 * window[0, :, hi:, c], rtol=1e-5, atol=1e-12)


def test_film_changes_output_only_with_a_speaker():
    net, spectra, speaker = build(NETWORKS["dfn_no_lookahead_vad0_film1"][0], frames=10)
    with torch.no_grad():
        plain, vad_plain, _ = net(spectra[None])
        cond, vad_cond, _ = net(spectra[None], speaker)
    assert rel_err(cond, plain) > 1e-3
    # the detector reads the embedding before conditioning
    assert torch.equal(vad_plain, vad_cond)


def test_refusals():
    net, spectra, _ = build(small_config(), frames=3)
    net.df_activation = A.Sigmoid
    with pytest.raises(RuntimeError, match="Unsupported activation Sigmoid in DfDecoder"):
        net(spectra[None])
    with pytest.raises(NotImplementedError, match="Transposed upsampling"):
        DeepFilterNet(small_config(upsample=nw.UpsampleConv.Transposed))
    with pytest.raises(ValueError):
        DeepFilterNet(small_config(conv_lookahead=3))


def test_one_frame_exports_to_onnx_with_states_as_inputs_and_outputs(tmp_path):
    pytest.importorskip("onnx")
    ort = pytest.importorskip("onnxruntime")
    net, spectra, _ = build(NETWORKS["dfn_plain_linear_df_vad2"][0], frames=8)

    class Frame(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.net = net

        def forward(self, window, enc, erb, df):
            y, vad, st = self.net.forward_frame(window, (enc, erb, df))
            return y, vad, st.enc, st.erb, st.df

    states = net.zero_states()
    window = spectra[-net.window:].permute(1, 2, 0)[None].contiguous()
    path = tmp_path / "frame.onnx"
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.onnx.export(Frame(), (window, *states), str(path), dynamo=False,
                          input_names=["window", "enc", "erb", "df"])
    session = ort.InferenceSession(str(path))
    # two calls, the second fed the first's states
    feed = {"window": window.numpy(), "enc": states.enc.numpy(), "erb": states.erb.numpy(),
            "df": states.df.numpy()}
    first = session.run(None, feed)
    feed.update(enc=first[2], erb=first[3], df=first[4])
    second = session.run(None, feed)
    with torch.no_grad():
        _, _, st = net.forward_frame(window, states)
        y, vad, _ = net.forward_frame(window, st)
    # another runtime's single-precision kernels: the case-file tolerance
    assert rel_err(torch.from_numpy(second[0]), y) < 1e-4
    assert rel_err(torch.from_numpy(second[1]), vad) < 1e-4
