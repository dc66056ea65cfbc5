"""Composite reference layers against direct constructions and the layer conventions."""

import math

import numpy as np
import pytest

torch = pytest.importorskip("torch")
torch.set_num_threads(1)  # tiny tensors: extra threads only contend
import torch.nn.functional as F  # noqa: E402

from qelmodel import network as nw  # noqa: E402
from qelmodel.reference import (Conv2dNormAct, Conv2dNormActPixelShuffle, FilmFusion,  # noqa
                                GroupedLinear, SqueezedGru, activation,
                                complex_spectrogram_filter, randomize_)

A = nw.Activation


def rand(*shape, seed=0):
    return torch.from_numpy(np.random.default_rng(seed).standard_normal(shape)
                            .astype(np.float32))


@pytest.mark.parametrize("act,x,y", [(A.Sigmoid, 0.0, 0.5), (A.SiLU, 0.0, 0.0),
                                     (A.GELU, 0.0, 0.0), (A.LeakyReLU, -2.0, -0.02),
                                     (A.ReLU, -1.0, 0.0), (A.Tanh, 0.0, 0.0),
                                     (A.GELU, 1.0, 0.8413447)])
def test_activation_values(act, x, y):
    assert float(activation(torch.tensor([x]), act)) == pytest.approx(y, abs=1e-6)


def test_linear_activation_keeps_nan_and_inf():
    x = torch.tensor([float("nan"), float("inf"), -float("inf")])
    out = activation(x, A.Linear)
    assert torch.isnan(out[0]) and out[1] == float("inf") and out[2] == -float("inf")


@pytest.mark.parametrize("kernel,lookahead,t_frames", [((3, 3), 0, 6), ((3, 1), 1, 5),
                                                       ((4, 3), 2, 7), ((2, 4), 0, 4)])
def test_conv_block_time_padding_is_causal_with_lookahead(kernel, lookahead, t_frames):
    blk = randomize_(Conv2dNormAct(2, 3, kernel, lookahead=lookahead, separable=True), 1)
    x = rand(1, 2, t_frames, 9)
    with torch.no_grad():
        y = blk(x)
        assert y.shape == (1, 3, t_frames, 9)  # time and (centred) frequency size kept
        for t in range(t_frames):
            later = x.clone()
            later[:, :, t + lookahead + 1:] += 5.0
            changed = (blk(later) - y).abs().amax(dim=(0, 1, 3)) > 0
            assert not changed[:t + 1].any()  # frames up to t see only up to t + lookahead
            if t + lookahead + 1 < t_frames:
                assert changed[t + 1:].any()


def test_conv_block_asymmetric_frequency_padding():
    """kernel_f 4: one zero column on the left, two on the right."""
    blk = randomize_(Conv2dNormAct(1, 1, (1, 4), norm=False, activation=None), 2)
    x = rand(1, 1, 1, 6)
    with torch.no_grad():
        expect = F.conv2d(F.pad(x, (1, 2, 0, 0)), blk.conv.weight)
        assert torch.equal(blk(x), expect)


def test_conv_block_valid_time_and_separable_structure():
    blk = Conv2dNormAct(1, 4, (3, 3), pad_time=False, separable=True)
    assert blk(rand(1, 1, 3, 8)).shape == (1, 4, 1, 8)
    one = Conv2dNormAct(4, 4, (1, 1), separable=True)
    assert one.pointwise is None and one.conv.groups == 1  # 1x1: an ordinary convolution
    sep = Conv2dNormAct(4, 6, (1, 3), separable=True)
    assert sep.conv.groups == 2 and sep.pointwise.weight.shape == (6, 6, 1, 1)
    with pytest.raises(ValueError, match="LeakyReLU"):
        Conv2dNormAct(2, 2, (1, 3), activation=A.LeakyReLU)


def test_conv_block_equals_conv_then_batch_norm_scale_and_shift():
    blk = randomize_(Conv2dNormAct(4, 8, (2, 3), stride_f=2, separable=True,
                                   activation=A.SiLU, bias=True), 3)
    x = rand(2, 4, 3, 11)
    bn = blk.norm
    with torch.no_grad():
        z = F.conv2d(F.pad(x, (1, 1, 1, 0)), blk.conv.weight, blk.conv.bias, (1, 2),
                     groups=4)
        z = F.conv2d(z, blk.pointwise.weight)
        scale = bn.weight / torch.sqrt(bn.running_var + 1e-5)
        shift = bn.bias - bn.running_mean * scale
        z = z * scale[:, None, None] + shift[:, None, None]
        assert torch.allclose(blk(x), z * torch.sigmoid(z), atol=1e-6)


@pytest.mark.parametrize("upscale", [2, 3])
def test_pixel_shuffle_channel_order(upscale):
    """Output channel c at frequency f*r + k is channel k*C + c of the convolution at f."""
    c = 3
    blk = randomize_(Conv2dNormActPixelShuffle(2, c, (1, 3), upscale=upscale), 4)
    x = rand(1, 2, 2, 5)
    with torch.no_grad():
        pre = blk._block(x)
        y = blk(x)
    assert y.shape == (1, c, 2, 5 * upscale)
    for ch in range(c):
        for f in range(5):
            for k in range(upscale):
                assert torch.equal(y[0, ch, :, f * upscale + k], pre[0, k * c + ch, :, f])


def test_pixel_shuffle_separable_groups_and_padding():
    blk = Conv2dNormActPixelShuffle(4, 4, (2, 3), separable=True)
    assert blk.conv.groups == 4 and blk.pointwise.weight.shape == (8, 8, 1, 1)
    assert blk.norm.num_features == 8 and blk.pad == (1, 1, 1, 0)
    with pytest.raises(ValueError, match="Unsupported activation"):
        Conv2dNormActPixelShuffle(4, 4, (1, 3), activation=A.Tanh)


@pytest.mark.parametrize("make, rewritten", [
    (lambda: Conv2dNormActPixelShuffle(6, 6, (1, 3), separable=True), True),  # 6 -> 12
    (lambda: Conv2dNormAct(4, 12, (1, 3), separable=True, stride_f=2), True),
    (lambda: Conv2dNormAct(4, 8, (1, 5), separable=True, pad_freq=False), True),
    (lambda: Conv2dNormAct(6, 6, (1, 3), separable=True, stride_f=2), False),  # one output each
    (lambda: Conv2dNormAct(4, 8, (2, 3), separable=True), False),  # two frames
])
def test_training_computes_the_same_block_and_gradients(make, rewritten):
    """Training may take a cheaper route to a grouped convolution; values and gradients stay
    those of the convolution the export and the engine use."""
    blk = make()
    randomize_(blk, 3)
    assert blk._multiplied() == rewritten
    x = rand(3, blk.conv.in_channels, 2, 11, seed=4)
    outs = []
    for mode in (False, True):
        blk.train(mode)
        xi = x.clone().requires_grad_(True)
        blk.zero_grad()
        y = blk(xi)
        (y * rand(*y.shape, seed=5)).sum().backward()
        outs.append((y.detach(), xi.grad, blk.conv.weight.grad.clone()))
    for a, b in zip(*outs):
        torch.testing.assert_close(b, a, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("train_norm", [False, True])
def test_batch_norms_learn_statistics_in_training_only_when_asked(train_norm):
    blk = Conv2dNormAct(2, 4, (1, 3), activation=None)
    blk.train_norm = train_norm
    x = 3.0 + 2.0 * rand(8, 2, 1, 16, seed=6)
    blk.eval()
    fixed = blk(x)
    blk.train()
    y = blk(x)
    moved = not torch.equal(blk.norm.running_mean, torch.zeros(4))
    assert moved == train_norm
    if train_norm:  # normalised by the batch: zero mean, unit variance per channel
        torch.testing.assert_close(y.mean((0, 2, 3)), torch.zeros(4), atol=1e-5, rtol=0)
        torch.testing.assert_close(y.var((0, 2, 3), unbiased=False), torch.ones(4), atol=1e-3,
                                   rtol=0)
    else:  # the engine's affine map, in training as in use
        torch.testing.assert_close(y, fixed)


def test_grouped_linear_is_block_diagonal():
    gl = randomize_(GroupedLinear(12, 6, 3, bias=True), 5)
    dense = torch.zeros(6, 12)
    for g, lin in enumerate(gl.layers):
        dense[2 * g:2 * g + 2, 4 * g:4 * g + 4] = lin.weight
    bias = torch.cat([lin.bias for lin in gl.layers])
    x = rand(2, 3, 12)
    with torch.no_grad():
        assert torch.allclose(gl(x), x @ dense.T + bias, atol=1e-6)
    with pytest.raises(ValueError, match="4-dimensional inputs are not supported"):
        gl(rand(1, 1, 1, 12))
    single = randomize_(GroupedLinear(5, 7, 1), 6)
    with torch.no_grad():
        assert torch.equal(single(rand(3, 5)), single.layers[0](rand(3, 5)))


@pytest.mark.parametrize("output,layers", [(None, 1), (12, 2), (6, 3)])
def test_squeezed_gru_frame_by_frame_equals_one_call(output, layers):
    sg = randomize_(SqueezedGru(8, 6, layers, 2, output), 7)
    x = rand(1, 9, 8)
    with torch.no_grad():
        whole, h_whole = sg(x)
        h, outs = None, []
        for t in range(9):
            y, h = sg(x[:, t:t + 1], h)
            outs.append(y)
    assert torch.allclose(torch.cat(outs, 1), whole, atol=1e-6)
    assert torch.allclose(h, h_whole, atol=1e-6)
    assert whole.shape == (1, 9, output or 6)
    if output is not None:
        assert bool((whole >= 0).all())  # the output projection ends with ReLU


def test_complex_filter_is_a_complex_multiply_sum():
    spec, coefs = rand(2, 2, 7, 3, seed=1), rand(2, 2, 7, 5, seed=2)
    s = torch.complex(spec[:, 0], spec[:, 1])
    c = torch.complex(coefs[:, 0, :, :3], coefs[:, 1, :, :3])
    expect = (s * c).sum(-1)
    out = complex_spectrogram_filter(spec, coefs)
    assert out.shape == (2, 2, 7, 1)
    assert torch.allclose(out[:, 0, :, 0], expect.real, atol=1e-5)
    assert torch.allclose(out[:, 1, :, 0], expect.imag, atol=1e-5)
    unit = torch.zeros(1, 2, 4, 1)
    unit[:, 0] = 1.0
    one = rand(1, 2, 4, 1)
    assert torch.equal(complex_spectrogram_filter(one, unit), one)


@pytest.mark.parametrize("hidden", [None, 5])
def test_film_modulates_each_feature(hidden):
    film = randomize_(FilmFusion(8, 6, hidden), 8)
    assert film.first.out_features == (6 if hidden is None else hidden)
    x, s = rand(2, 3, 8), rand(1, 6)
    with torch.no_grad():
        h = film.first(s)
        gb = film.second(h * torch.sigmoid(h))
        out = film(x, s)
    assert torch.allclose(out, (1 + gb[:, :8]) * x + gb[:, 8:], atol=1e-6)
    assert math.isclose(float(out[0, 0, 0]), float((1 + gb[0, 0]) * x[0, 0, 0] + gb[0, 8]),
                        rel_tol=1e-5)
