"""Writes the oracle cases the C++ layer and network tests compare against.

    python -m qelmodel.oracle DIR [--frames N]

DIR/layers/<layer>_<what>.case: one layer, its configuration, weights, input and expected
output. DIR/networks/<name>.qelmodel + <name>.case: a random-weight enhancement model and the
frames it must return when streamed one spectrum per call; DIR/vad/ the same for detectors.
DIR/analysis/<name>.qelmodel + <name>.case: a random-weight analysis model, the frames of one
analysis and its raw record. Expected values are computed in double precision from
single-precision inputs and weights.
"""

from __future__ import annotations

import argparse
import dataclasses
import math
import os
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

from . import factories as fx
from . import network as nw
from .casefile import write_case
from .export import export_dfn, export_dfn_vad, full_config, vad_full_config, write_model
from .reference.dfn import noise_spectra, random_dfn, randomize_
from .reference.dfn_vad import random_dfn_vad
from .reference.layers import (Conv2dNormAct, Conv2dNormActPixelShuffle, FilmFusion,
                               GroupedLinear, SqueezedGru, activation,
                               complex_spectrogram_filter)
from .tensors import Tensor

A = nw.Activation


# --- helpers -----------------------------------------------------------------------------


def _f32(a) -> np.ndarray:
    return np.asarray(a, dtype=np.float32)


def _t(a) -> torch.Tensor:
    """Single-precision values as a double tensor."""
    return torch.from_numpy(np.asarray(a, dtype=np.float32).astype(np.float64))


def _out(t: torch.Tensor) -> np.ndarray:
    return t.detach().to(torch.float64).numpy().astype(np.float32)


def operand(weight: np.ndarray | torch.Tensor, transposed: bool) -> Tensor:
    """An [out, in] weight as the (in x out) operand: a transposed view of the [out, in]
    storage, or a contiguous (in, out) copy."""
    w = _f32(weight.detach().numpy() if isinstance(weight, torch.Tensor) else weight)
    return Tensor.transposed(w) if transposed else Tensor.standard(np.ascontiguousarray(w.T))


def swapped_view(a: np.ndarray) -> Tensor:
    """`a` (rank >= 2) stored with its last two axes swapped and referenced back."""
    a = _f32(a)
    return Tensor.transposed(np.ascontiguousarray(np.swapaxes(a, -1, -2)))


def stepped_view(a: np.ndarray, rng: np.random.Generator) -> Tensor:
    """`a` as every other element of a storage twice as long in its last axis (the gaps hold
    noise, so reading them shows)."""
    a = _f32(a)
    store = rng.standard_normal(a.shape[:-1] + (2 * a.shape[-1],)).astype(np.float32) * 100
    store[..., ::2] = a
    base = [int(s) // 4 for s in np.ascontiguousarray(store).strides]
    strides = base[:-1] + [2]
    span = 1 + sum((d - 1) * s for d, s in zip(a.shape, strides))
    return Tensor(store.reshape(-1)[:span], a.shape, strides)


def _randomize(module, rng):
    randomize_(module, rng)
    return module.double()


class Cases:
    def __init__(self, root: str):
        self.dir = os.path.join(root, "layers")
        os.makedirs(self.dir, exist_ok=True)
        self.names: list[str] = []

    def add(self, layer: str, what: str, config, **tensors):
        entries = {"layer": layer, "config": list(int(v) for v in config)}
        for k, v in tensors.items():
            if v is not None:
                entries[k] = v
        name = f"{layer}_{what}.case"
        if name in self.names:
            raise ValueError(f"duplicate case {name}")
        write_case(os.path.join(self.dir, name), entries)
        self.names.append(name)


# --- standard layers -----------------------------------------------------------------------


def activation_cases(c: Cases, rng):
    names = {A.ReLU: "relu", A.LeakyReLU: "leaky_relu", A.GELU: "gelu", A.Sigmoid: "sigmoid",
             A.SiLU: "silu", A.Tanh: "tanh", A.Linear: "linear"}
    for act, nm in names.items():
        x = _f32(rng.standard_normal((3, 5, 7)) * 3)
        x.flat[:4] = [0.0, -2.0, 2.0, -0.5]
        x.flat[4:6] = [30.0, -30.0]  # saturation of the exp-based functions
        c.add("activation", f"{nm}_contiguous", [act], input=x,
              output=_out(activation(_t(x), act)))
    for act, nm in ((A.SiLU, "silu"), (A.GELU, "gelu"), (A.LeakyReLU, "leaky_relu"),
                    (A.Tanh, "tanh")):
        x = _f32(rng.standard_normal((6, 9)) * 2)
        c.add("activation", f"{nm}_transposed_view", [act], input=swapped_view(x),
              output=_out(activation(_t(x), act)))
    x = _f32(rng.standard_normal((2, 3, 10)))
    c.add("activation", "sigmoid_stepped_view", [A.Sigmoid], input=stepped_view(x, rng),
          output=_out(activation(_t(x), A.Sigmoid)))


def conv2d_cases(c: Cases, rng):
    # name, out, k, s, p, d, groups, input shape, bias, strided input
    table = [
        ("3x3_pad1_3d_bias", 4, (3, 3), (1, 1), (1, 1), (1, 1), 1, (3, 7, 9), True, False),
        ("1x3_stride_w2_batch2", 6, (1, 3), (1, 2), (0, 1), (1, 1), 1, (2, 2, 5, 11), False,
         False),
        ("2x3_groups2_dilation_w2", 8, (2, 3), (1, 1), (0, 1), (1, 2), 2, (1, 4, 6, 10), True,
         False),
        ("depthwise_3x1_stride_h2", 3, (3, 1), (2, 1), (1, 0), (1, 1), 3, (2, 3, 9, 5), True,
         False),
        ("1x1", 7, (1, 1), (1, 1), (0, 0), (1, 1), 1, (1, 5, 1, 13), True, False),
        ("3x3_dilation2_pad2", 2, (3, 3), (1, 1), (2, 2), (2, 2), 1, (2, 8, 8), False, False),
        ("1x3_transposed_input", 3, (1, 3), (1, 1), (0, 1), (1, 1), 1, (2, 4, 6), True, True),
        ("odd_5x2_stride3_groups3", 6, (5, 2), (3, 3), (2, 1), (1, 1), 3, (1, 3, 11, 7), True,
         False),
    ]
    for nm, out, k, s, p, d, g, shape, bias, strided in table:
        cin = shape[-3]
        fan = cin // g * k[0] * k[1]
        w = _f32(rng.uniform(-1, 1, (out, cin // g) + k) / math.sqrt(fan))
        b = _f32(rng.standard_normal(out) * 0.1) if bias else None
        x = _f32(rng.standard_normal(shape))
        xt = _t(x)
        y = F.conv2d(xt if xt.dim() == 4 else xt[None], _t(w), _t(b) if bias else None, s, p,
                     d, g)
        y = y if xt.dim() == 4 else y[0]
        c.add("conv2d", nm, [out, *k, *s, *p, *d, g], weight=w, bias=b,
              input=swapped_view(x) if strided else x, output=_out(y))


def conv1d_cases(c: Cases, rng):
    table = [
        ("k3_pad1_2d_bias", 5, 3, 1, 1, 1, 1, (3, 20), True),
        ("k5_stride2_groups2", 8, 5, 2, 2, 1, 2, (2, 4, 17), False),
        ("depthwise_dilation2", 6, 3, 1, 2, 2, 6, (1, 6, 15), True),
        ("k1", 3, 1, 1, 0, 1, 1, (2, 5, 9), True),
        # Padding wider than the input: taps that reach no output at all.
        ("depthwise_k11_three_frames", 4, 11, 1, 5, 1, 4, (1, 4, 3), True),
        ("depthwise_k7_one_frame", 4, 7, 1, 3, 1, 4, (1, 4, 1), False),
        ("k5_pad4_two_frames", 6, 5, 1, 4, 1, 1, (1, 3, 2), True),
        # A weight matrix too large for the few-positions product, over few positions.
        ("k1_wide_twelve_frames", 300, 1, 1, 0, 1, 1, (1, 260, 12), True),
    ]
    for nm, out, k, s, p, d, g, shape, bias in table:
        cin = shape[-2]
        w = _f32(rng.uniform(-1, 1, (out, cin // g, k)) / math.sqrt(cin // g * k))
        b = _f32(rng.standard_normal(out) * 0.1) if bias else None
        x = _f32(rng.standard_normal(shape))
        xt = _t(x)
        y = F.conv1d(xt if xt.dim() == 3 else xt[None], _t(w), _t(b) if bias else None, s, p,
                     d, g)
        y = y if xt.dim() == 3 else y[0]
        c.add("conv1d", nm, [out, k, s, p, d, g], weight=w, bias=b, input=x, output=_out(y))


def linear_cases(c: Cases, rng):
    table = [  # name, in, out, input shape, bias, transposed weight, strided input
        ("rank1_transposed_weight", 7, 5, (7,), True, True, False),
        ("rank2_contiguous_weight", 6, 4, (3, 6), False, False, False),
        ("rank3_transposed_weight", 8, 3, (2, 3, 8), True, True, False),
        ("rank4_strided_input", 5, 9, (2, 2, 3, 5), True, False, True),
        ("rank2_strided_input_transposed_weight", 4, 6, (5, 4), True, True, True),
    ]
    for nm, fin, fout, shape, bias, tw, strided in table:
        w = _f32(rng.uniform(-1, 1, (fout, fin)) / math.sqrt(fin))
        b = _f32(rng.standard_normal(fout) * 0.1) if bias else None
        x = _f32(rng.standard_normal(shape))
        y = _t(x) @ _t(w).T + (_t(b) if bias else 0)
        c.add("linear", nm, [fin, fout], weight=operand(w, tw), bias=b,
              input=swapped_view(x) if strided else x, output=_out(y))


def _gru_entries(gru: torch.nn.GRU, orient) -> dict:
    out = {}
    for l in range(gru.num_layers):
        out[f"weight_ih_l{l}"] = operand(getattr(gru, f"weight_ih_l{l}"), orient(2 * l))
        out[f"weight_hh_l{l}"] = operand(getattr(gru, f"weight_hh_l{l}"), orient(2 * l + 1))
        if gru.bias:
            out[f"bias_ih_l{l}"] = _f32(getattr(gru, f"bias_ih_l{l}").detach().numpy())
            out[f"bias_hh_l{l}"] = _f32(getattr(gru, f"bias_hh_l{l}").detach().numpy())
    return out


def gru_cases(c: Cases, rng):
    # name, layers, hidden, input, batch_first, bias, input shape, h0, orientation
    table = [
        ("1layer_2d_bias", 1, 6, 4, False, True, (7, 4), False, "transposed"),
        ("2layers_3d_bias_h0", 2, 5, 3, False, True, (6, 2, 3), True, "contiguous"),
        ("2layers_batch_first_nobias_h0", 2, 4, 4, True, False, (3, 5, 4), True, "mixed"),
        ("1layer_2d_nobias_h0", 1, 7, 5, False, False, (4, 5), True, "mixed"),
        ("3layers_batch_first_bias", 3, 8, 6, True, True, (2, 9, 6), False, "transposed"),
    ]
    for nm, layers, hid, fin, bf, bias, shape, with_h0, orient in table:
        gru = torch.nn.GRU(fin, hid, layers, bias=bias, batch_first=bf)
        _randomize(gru, rng)
        orient_fn = {"transposed": lambda i: True, "contiguous": lambda i: False,
                     "mixed": lambda i: i % 2 == 0}[orient]
        x = _f32(rng.standard_normal(shape))
        batched = len(shape) == 3
        bsz = (shape[0] if bf else shape[1]) if batched else None
        h0 = None
        if with_h0:
            h0 = _f32(rng.standard_normal((layers, bsz, hid) if batched else (layers, hid))
                      * 0.5)
        with torch.no_grad():
            y, hn = gru(_t(x), _t(h0) if h0 is not None else None)
        c.add("gru", nm, [layers, hid, fin, int(bf), int(bias)], **_gru_entries(gru, orient_fn),
              input=x, h0=h0, output=_out(y), h_n=_out(hn))


def norm_cases(c: Cases, rng):
    def bn(ch):
        return (_f32(1 + 0.2 * rng.standard_normal(ch)), _f32(0.2 * rng.standard_normal(ch)),
                _f32(0.5 * rng.standard_normal(ch)), _f32(rng.uniform(0.2, 2.0, ch)))

    for layer, nm, shape, eps in (("batchnorm2d", "eps1e-5", (2, 3, 4, 5), 1e-5),
                                  ("batchnorm2d", "eps1e-3_one_row", (1, 4, 1, 7), 1e-3),
                                  ("batchnorm1d", "eps1e-5", (2, 3, 6), 1e-5),
                                  ("batchnorm1d", "eps1e-3", (1, 5, 4), 1e-3)):
        w, b, m, v = bn(shape[1])
        x = _f32(rng.standard_normal(shape))
        eps32 = _f32([eps])
        y = F.batch_norm(_t(x), _t(m), _t(v), _t(w), _t(b), False, 0.0, float(eps32[0]))
        c.add(layer, nm, [], weight=w, bias=b, running_mean=m, running_var=v, eps=eps32,
              input=x, output=_out(y))
    for nm, shape, bias, offset in (("2d_bias", (3, 7), True, 0.0),
                                    ("3d_nobias", (2, 3, 5), False, 0.0),
                                    ("4d_bias_offset", (2, 2, 2, 9), True, 10.0)):
        L = shape[-1]
        w = _f32(1 + 0.2 * rng.standard_normal(L))
        b = _f32(0.2 * rng.standard_normal(L)) if bias else None
        x = _f32(rng.standard_normal(shape) + offset)
        y = F.layer_norm(_t(x), (L,), _t(w), _t(b) if bias else None, 1e-5)
        c.add("layernorm", nm, [], weight=w, bias=b, input=x, output=_out(y))


def pool_cases(c: Cases, rng):
    # name, k, s, p, d, ceil, input shape
    table = [
        ("k2_s2_floor_3d", (2, 2), (2, 2), (0, 0), (1, 1), False, (3, 5, 7)),
        ("k2_s2_ceil_3d", (2, 2), (2, 2), (0, 0), (1, 1), True, (3, 5, 7)),
        ("k3_s2_p1_ceil_4d", (3, 3), (2, 2), (1, 1), (1, 1), True, (2, 2, 9, 8)),
        ("k2x3_s1x2_p0x1_d2x1_floor", (2, 3), (1, 2), (0, 1), (2, 1), False, (1, 3, 7, 9)),
        ("k3_s3_p1_ceil_last_window", (3, 3), (3, 3), (1, 1), (1, 1), True, (1, 4, 10)),
    ]
    for nm, k, s, p, d, ceil, shape in table:
        x = _f32(rng.standard_normal(shape) - 1.0)  # mostly negative: padding must not win
        y = F.max_pool2d(_t(x), k, s, p, d, ceil_mode=ceil)
        c.add("maxpool2d", nm, [*k, *s, *p, *d, int(ceil)], input=x, output=_out(y))
    for nm, out, shape in (("5x5_to_3x3", (3, 3), (1, 5, 5)),
                           ("7x10_to_3x4_4d", (3, 4), (2, 3, 7, 10)),
                           ("same_size", (6, 4), (1, 6, 4)),
                           ("to_1x1", (1, 1), (2, 5, 9)),
                           ("8x13_to_2x5", (2, 5), (1, 3, 8, 13))):
        x = _f32(rng.standard_normal(shape))
        y = F.adaptive_max_pool2d(_t(x), out)
        c.add("adaptive_maxpool2d", nm, list(out), input=x, output=_out(y))


# --- composite layers ----------------------------------------------------------------------


def _block_entries(blk) -> dict:
    e = {"conv_weight": _f32(blk.conv.weight.detach().numpy())}
    if blk.conv.bias is not None:
        e["conv_bias"] = _f32(blk.conv.bias.detach().numpy())
    if blk.pointwise is not None:
        e["pointwise_weight"] = _f32(blk.pointwise.weight.detach().numpy())
    if blk.norm is not None:
        bn = blk.norm
        e.update(norm_weight=_f32(bn.weight.detach().numpy()),
                 norm_bias=_f32(bn.bias.detach().numpy()),
                 norm_mean=_f32(bn.running_mean.numpy()), norm_var=_f32(bn.running_var.numpy()))
    return e


def conv_block_cases(c: Cases, rng):
    # name, (kt, kf), cin, cout, lookahead, stride_f, dilation_f, act, pad_f, pad_t, sep, norm,
    # bias, T, F
    table = [
        ("1x3_separable_relu", (1, 3), 4, 4, 0, 1, 1, A.ReLU, True, True, True, True, False, 1,
         9),
        ("3x3_lookahead1_stride2_groups2_bias", (3, 3), 2, 6, 1, 2, 1, A.ReLU, True, True, True,
         True, True, 5, 12),
        ("3x3_valid_time_no_activation", (3, 3), 1, 4, 0, 1, 1, None, True, False, True, True,
         False, 3, 8),
        ("2x4_asymmetric_freq_pad_tanh_nonorm", (2, 4), 3, 3, 0, 1, 1, A.Tanh, True, True, True,
         False, False, 4, 10),
        ("1x3_dilation2_gelu", (1, 3), 4, 8, 0, 1, 2, A.GELU, True, True, True, True, False, 2,
         11),
        ("1x1_separable_silu", (1, 1), 4, 4, 0, 1, 1, A.SiLU, True, True, True, True, False, 3,
         6),
        ("3x1_lookahead2_sigmoid_no_freq_pad", (3, 1), 2, 3, 2, 1, 1, A.Sigmoid, False, True,
         False, True, True, 4, 7),
        ("3x3_not_separable_linear_stride2_odd", (3, 3), 3, 5, 1, 2, 1, A.Linear, True, True,
         False, True, False, 3, 13),
    ]
    for (nm, k, cin, cout, la, sf, df, act, pf, pt, sep, norm, bias, t, f) in table:
        blk = Conv2dNormAct(cin, cout, k, lookahead=la, stride_f=sf, dilation_f=df,
                            activation=act, pad_freq=pf, pad_time=pt, separable=sep, norm=norm,
                            bias=bias)
        _randomize(blk, rng)
        x = _f32(rng.standard_normal((1 if t != 5 else 2, cin, t, f)))
        with torch.no_grad():
            y = blk(_t(x))
        cfg = [*k, cin, cout, la, sf, df, -1 if act is None else int(act), int(pf), int(pt),
               int(sep), int(norm)]
        c.add("conv2d_norm_act", nm, cfg, **_block_entries(blk), input=x, output=_out(y))

    # name, k, cin, c, act, sep, norm, bias, r, B, T, F
    table = [
        ("1x3_separable_relu", (1, 3), 4, 4, A.ReLU, True, True, False, 2, 1, 1, 6),
        ("2x3_silu_bias_not_separable", (2, 3), 3, 2, A.SiLU, False, True, True, 2, 2, 3, 5),
        ("1x3_separable_groups_gcd", (1, 3), 6, 4, A.ReLU, True, True, False, 2, 1, 2, 7),
        ("3x2_upscale3_nonorm", (3, 2), 2, 3, A.ReLU, False, False, True, 3, 1, 4, 4),
    ]
    for nm, k, cin, cc, act, sep, norm, bias, r, b, t, f in table:
        blk = Conv2dNormActPixelShuffle(cin, cc, k, upscale=r, activation=act, separable=sep,
                                        norm=norm, bias=bias)
        _randomize(blk, rng)
        x = _f32(rng.standard_normal((b, cin, t, f)))
        with torch.no_grad():
            y = blk(_t(x))
        cfg = [*k, cin, cc, 0, 1, 1, int(act), 1, 1, int(sep), int(norm), r]
        c.add("conv2d_norm_act_pixel_shuffle", nm, cfg, **_block_entries(blk), input=x,
              output=_out(y))


def _grouped_entries(gl: GroupedLinear, prefix: str, orient) -> dict:
    e = {}
    for g, lin in enumerate(gl.layers):
        e[f"{prefix}_g{g}"] = operand(lin.weight, orient(g))
        if lin.bias is not None:
            e[f"{prefix}_bias_g{g}"] = _f32(lin.bias.detach().numpy())
            if prefix == "weight":  # the plain layer also names its biases bias_g{g}
                e[f"bias_g{g}"] = e[f"{prefix}_bias_g{g}"]
    return e


def grouped_cases(c: Cases, rng):
    table = [  # name, in, out, groups, bias, input shape
        ("8to4_groups2_rank2_bias", 8, 4, 2, True, (3, 8)),
        ("12to6_groups3_rank3", 12, 6, 3, False, (2, 4, 12)),
        ("16to24_groups8_rank3_bias", 16, 24, 8, True, (1, 5, 16)),
        ("5to7_groups1_rank2", 5, 7, 1, False, (4, 5)),
    ]
    for nm, fin, fout, g, bias, shape in table:
        gl = _randomize(GroupedLinear(fin, fout, g, bias), rng)
        x = _f32(rng.standard_normal(shape))
        with torch.no_grad():
            y = gl(_t(x))
        c.add("grouped_linear", nm, [fin, fout, g],
              **_grouped_entries(gl, "weight", lambda i: i % 2 == 0), input=x, output=_out(y))

    # name, output, layers, groups, gru_bias, relu, in, hidden, T, linear bias
    table = [
        ("no_output_1layer_groups2", None, 1, 2, True, True, 8, 6, 8, False),
        ("output12_2layers_groups4", 12, 2, 4, True, True, 16, 8, 10, False),
        ("output6_nobias_norelu_groups1_projection_bias", 6, 1, 1, False, False, 5, 7, 6, True),
        ("no_output_3layers_groups8", None, 3, 8, True, True, 16, 8, 5, False),
    ]
    for nm, out, layers, g, gb, relu, fin, hid, t, lb in table:
        sg = _randomize(SqueezedGru(fin, hid, layers, g, out, gb, relu, lb), rng)
        x = _f32(rng.standard_normal((1, t, fin)))
        with torch.no_grad():
            y, _ = sg(_t(x))
        e = _grouped_entries(sg.input, "input", lambda i: i % 2 == 1)
        e.update(_gru_entries(sg.gru, lambda i: i % 2 == 0))
        if sg.output is not None:
            e.update(_grouped_entries(sg.output, "output", lambda i: True))
        c.add("squeezed_gru", nm, [-1 if out is None else out, layers, g, int(gb), int(relu),
                                   fin, hid], **e, input=x, output=_out(y))


def filter_and_film_cases(c: Cases, rng):
    for nm, shape, kc in (("n1_f9_k5", (1, 2, 9, 5), 5), ("n2_f7_k3_coefs5", (2, 2, 7, 3), 5),
                          ("k1", (1, 2, 6, 1), 1)):
        spec = _f32(rng.standard_normal(shape))
        coefs = _f32(rng.standard_normal(shape[:3] + (kc,)))
        y = complex_spectrogram_filter(_t(spec), _t(coefs))
        c.add("complex_spectrogram_filter", nm, [], spec=spec, coefs=coefs, output=_out(y))
    for nm, d, s, hidden, b, t in (("first_kind", 8, 6, None, 2, 3),
                                   ("second_kind", 8, 12, 5, 1, 4),
                                   ("first_kind_wide", 16, 16, None, 1, 1)):
        film = _randomize(FilmFusion(d, s, hidden), rng)
        sp = _f32(rng.standard_normal((1, s)))
        x = _f32(rng.standard_normal((b, t, d)))
        with torch.no_grad():
            y = film(_t(x), _t(sp))
        c.add("film", nm, [d, s, -1 if hidden is None else hidden],
              first_weight=operand(film.first.weight, True),
              first_bias=_f32(film.first.bias.detach().numpy()),
              second_weight=operand(film.second.weight, False),
              second_bias=_f32(film.second.bias.detach().numpy()), speaker=sp, input=x,
              output=_out(y))


def write_layer_cases(root: str, seed: int = 7) -> list[str]:
    rng = np.random.default_rng(seed)
    c = Cases(root)
    for gen in (activation_cases, conv2d_cases, conv1d_cases, linear_cases, gru_cases,
                norm_cases, pool_cases, conv_block_cases, grouped_cases, filter_and_film_cases):
        gen(c, rng)
    return c.names


# --- networks ------------------------------------------------------------------------------


def small_config(**overrides) -> nw.DeepFilterNetConfig:
    cfg = dict(fft_size=64, hop_size=32, erb_bands=8, df_bins=8, df_order=5, df_lookahead=2,
               conv_lookahead=2, input_kernel=(3, 3), conv_kernel=(1, 3), conv_channels=8,
               separable=True, upsample=nw.UpsampleConv.PixelShuffle, emb_hidden=16,
               enc_gru_layers=1, erb_gru_layers=2, df_gru_layers=2, linear_groups=1,
               mask_activation=None, df_activation=None, vad=None, speaker_fusion=None)
    cfg.update(overrides)
    return nw.DeepFilterNetConfig(**cfg)


# name -> (configuration, sample rate, speaker given)
NETWORKS = {
    "dfn_small": (small_config(), 16000, False),
    "dfn_plain_linear_df_vad2": (small_config(
        separable=False, df_activation=A.Linear, mask_activation=A.SiLU, linear_groups=8,
        enc_gru_layers=3, erb_gru_layers=1, df_gru_layers=3,
        vad=nw.VadConfig(0, 4, (1, 3), 2, 0)), 16000, False),
    "dfn_no_lookahead_vad0_film1": (small_config(
        fft_size=128, hop_size=64, erb_bands=16, df_bins=12, df_lookahead=0, conv_lookahead=0,
        df_activation=A.Tanh, mask_activation=A.Sigmoid, linear_groups=4, emb_hidden=24,
        vad=nw.VadConfig(0, 3, (1, 5), 0, 1),
        speaker_fusion=nw.SpeakerFusionConfig(24, 12, None)), 16000, True),
    "dfn_time_kernels_film2": (small_config(
        fft_size=96, hop_size=48, erb_bands=12, df_bins=10, conv_lookahead=0,
        input_kernel=(2, 3), conv_kernel=(2, 3), linear_groups=2,
        speaker_fusion=nw.SpeakerFusionConfig(16, 16, 10)), 24000, True),
    "dfn_film2_no_speaker": (small_config(
        conv_lookahead=1, speaker_fusion=nw.SpeakerFusionConfig(16, 8, 6)), 16000, False),
    "dfn_order3_kernel1": (small_config(
        fft_size=80, hop_size=40, erb_bands=8, df_bins=6, df_order=3, df_lookahead=0,
        conv_lookahead=0, input_kernel=(1, 3), conv_kernel=(1, 5), separable=False,
        mask_activation=A.ReLU, vad=nw.VadConfig(0, 2, (1, 3), 1, 0)), 8000, False),
    "dfn_full": (full_config(), 48000, False),
}

SIGMOID_NETWORK = "dfn_sigmoid"


def network_case(net, spectra: np.ndarray, speaker: np.ndarray | None) -> dict:
    with torch.no_grad():
        y, vad, _ = net.double()(_t(spectra)[None], _t(speaker) if speaker is not None else None)
    e = {"layer": "dfn", "spectra": spectra, "output": _out(y[0])}
    if vad is not None:
        e["vad"] = _out(vad[0])
    if speaker is not None:
        e["speaker"] = speaker
    return e


def write_network_cases(root: str, frames: int = 240, seed: int = 11) -> list[str]:
    out_dir = os.path.join(root, "networks")
    os.makedirs(out_dir, exist_ok=True)
    rng = np.random.default_rng(seed)
    written = []
    for i, (name, (cfg, rate, with_speaker)) in enumerate(NETWORKS.items()):
        net = random_dfn(cfg, rng)
        model = export_dfn(net, sample_rate=rate, model_id=name,
                           orientation=("mixed", "torch", "contiguous")[i % 3])
        write_model(model, os.path.join(out_dir, f"{name}.qelmodel"))
        spectra = noise_spectra(net.fft_size, net.hop_size, frames, rng)
        speaker = None
        if with_speaker:
            speaker = _f32(rng.standard_normal((1, net.film.speaker_size)) * 0.5)
        write_case(os.path.join(out_dir, f"{name}.case"), network_case(net, spectra, speaker))
        written += [f"{name}.qelmodel", f"{name}.case"]
    net = random_dfn(small_config(df_activation=A.Sigmoid), rng, calibrate=False)
    write_model(export_dfn(net, sample_rate=16000, model_id=SIGMOID_NETWORK),
                os.path.join(out_dir, f"{SIGMOID_NETWORK}.qelmodel"))
    written.append(f"{SIGMOID_NETWORK}.qelmodel")
    return written


# --- detectors -----------------------------------------------------------------------------


def small_vad_config(**overrides) -> nw.DfnVadConfig:
    """fft 64, three frames, no look-ahead, 8 channels, hidden 16, a head without extra
    convolutions."""
    return fx.dfn_vad_config(**{**dict(conv_channels=8, emb_hidden=16, linear_groups=1,
                                       vad=nw.VadConfig(0, 4, (1, 3), 0, 0)), **overrides})


# name -> (configuration, sample rate); written under DIR/vad/.
VAD_NETWORKS = {
    "vad_small": (small_vad_config(), 16000),
    "vad_lookahead2_conv1_extra1_plain": (small_vad_config(
        window_frames=4, lookahead_frames=2, conv_lookahead=1, separable=False,
        linear_groups=2, vad=nw.VadConfig(0, 4, (1, 3), 1, 0)), 16000),
    "vad_lookahead2_conv2_time_kernels_extra2": (small_vad_config(
        fft_size=96, hop_size=48, erb_bands=12, df_bins=10, window_frames=5,
        lookahead_frames=2, conv_lookahead=2, input_kernel=(2, 3), conv_kernel=(2, 3),
        linear_groups=2, vad=nw.VadConfig(0, 3, (1, 3), 2, 0)), 24000),
    "vad_one_frame_extra3_plain_gru2": (small_vad_config(
        fft_size=128, hop_size=64, erb_bands=16, df_bins=12, window_frames=1,
        input_kernel=(1, 3), conv_kernel=(1, 5), separable=False, emb_hidden=24,
        enc_gru_layers=2, linear_groups=4, vad=nw.VadConfig(0, 2, (1, 5), 3, 0)), 16000),
    "vad_lookahead1_extra4_unused_head_lookahead": (small_vad_config(
        fft_size=80, hop_size=40, df_bins=6, window_frames=3, lookahead_frames=1,
        input_kernel=(2, 3), enc_gru_layers=3, linear_groups=8,
        vad=nw.VadConfig(5, 4, (1, 3), 4, 1)), 8000),
    "vad_full_16k": (vad_full_config(16000), 16000),
    "vad_mid_48k": (vad_full_config(48000, conv_channels=32, emb_hidden=128,
                                    separable=False), 48000),
}


def vad_case(net, spectra: np.ndarray) -> dict:
    net = net.double()
    with torch.no_grad():
        p, _ = net(_t(spectra)[None])
        zero, _ = net.forward_frame(torch.zeros(1, 2, net.bins, net.window, dtype=torch.float64),
                                    net.zero_state())
    return {"layer": "dfn_vad", "spectra": spectra, "vad": _out(p[0]),
            "zero_window_vad": _out(zero[0])}


def write_refused_vad_models(out_dir: str, rng) -> list[str]:
    """Models the binding must refuse: sound records of the wrong kind pair, and detectors
    whose metadata or records disagree with their network configuration."""
    cfg = small_vad_config(vad=nw.VadConfig(0, 4, (1, 3), 1, 0))
    net = random_dfn_vad(cfg, rng, calibrate=False)
    stft = fx.stft_config(16000, net.fft_size, net.hop_size)
    models = {
        "refused_vad_metadata_dfn_network": export_dfn(
            random_dfn(small_config(), rng, calibrate=False),
            metadata=fx.vad_metadata(fx.stft_config(16000, 64, 32), lookahead_frames=2)),
        "refused_enhancement_metadata_dfn_vad_network": export_dfn_vad(
            net, metadata=fx.enhancement_metadata(stft)),
        "refused_framing": export_dfn_vad(
            net, metadata=fx.vad_metadata(fx.stft_config(16000, 64, 16))),
        "refused_lookahead": export_dfn_vad(net, metadata=fx.vad_metadata(stft, 1)),
    }
    for name, change in (("refused_channels", dict(conv_channels=9)),
                         ("refused_missing_extra_conv",
                          dict(vad=nw.VadConfig(0, 4, (1, 3), 2, 0)))):
        model = export_dfn_vad(net)
        model.network.config = dataclasses.replace(cfg, **change)
        models[name] = model
    model = export_dfn_vad(net)
    model.network.params.erb_fb = Tensor.standard(_f32(net.erb_fb.numpy())[:, 1:])
    models["refused_filterbank"] = model
    for name, model in models.items():
        write_model(model, os.path.join(out_dir, f"{name}.qelmodel"))
    return [f"{name}.qelmodel" for name in models]


def write_vad_cases(root: str, frames: int = 240, seed: int = 13) -> list[str]:
    """DIR/vad/<name>.qelmodel + <name>.case: random-weight detector models and the
    probabilities they must return when streamed one spectrum per call."""
    out_dir = os.path.join(root, "vad")
    os.makedirs(out_dir, exist_ok=True)
    rng = np.random.default_rng(seed)
    written = []
    for i, (name, (cfg, rate)) in enumerate(VAD_NETWORKS.items()):
        net = random_dfn_vad(cfg, rng)
        model = export_dfn_vad(net, sample_rate=rate, model_id=name,
                               orientation=("mixed", "torch", "contiguous")[i % 3])
        write_model(model, os.path.join(out_dir, f"{name}.qelmodel"))
        spectra = noise_spectra(net.fft_size, net.hop_size, frames, rng)
        write_case(os.path.join(out_dir, f"{name}.case"), vad_case(net, spectra))
        written += [f"{name}.qelmodel", f"{name}.case"]
    return written + write_refused_vad_models(out_dir, rng)
# --- analysis networks ---------------------------------------------------------------------


def _head(hidden=(), hidden_act=A.ReLU, output_act=A.Sigmoid, temperature=1.0):
    return nw.AudioInsightCrnnHeadConfig(list(hidden), hidden_act, output_act, temperature)


def _unet(fft, channels, kernel, stages, outputs=(3, 7)):
    return nw.ObservabilityUnetConfig(fft_size=fft, unused=0, base_channels=channels,
                                      conv_kernel=kernel, encoder_stages=stages,
                                      head_1_outputs=outputs[0], head_2_outputs=outputs[1])


def _crnn(length, hop, channels, kernel, pools, gru_layers, gru_hidden, outputs=(3, 7)):
    return nw.AudioInsightCrnnConfig(
        segment_length=length, segment_hop=hop, channels_1=channels[0], channels_2=channels[1],
        channels_3=channels[2], conv_kernel=kernel, pool_1=pools[0], pool_2=pools[1],
        pool_3=pools[2], gru_layers=gru_layers, gru_hidden=gru_hidden, head_1_outputs=outputs[0],
        head_2_outputs=outputs[1])


# name -> (kind, configuration, first head, second head, head norms (weight, bias) per head,
#          fft size, frames, extra keyword arguments of the reference)
ANALYSIS_NETWORKS = {
    "unet_stages2": ("unet", _unet(64, 2, (3, 3), 2), _head((8,)),
                     _head((8, 8), A.GELU, temperature=0.5), ((True, True), (True, True)), 64,
                     40, {}),
    "unet_stages0_plain_heads": ("unet", _unet(64, 3, (3, 3), 0, (5, 9)),
                                 _head((), output_act=A.Tanh), _head((), output_act=A.Linear),
                                 ((False, False), (True, False)), 64, 12, {}),
    "unet_stages3_even_time_kernel": ("unet", _unet(64, 2, (2, 3), 5),
                                      _head((6, 5, 4), A.SiLU), _head((8,), A.Tanh, A.Linear),
                                      ((False, True), (True, True)), 64, 37, {}),
    "unet_stages1_unused_stage": ("unet", _unet(96, 2, (3, 5), 1), _head((8,), A.LeakyReLU),
                                  _head((4,), temperature=3.0), ((True, True), (False, False)),
                                  96, 25, {"unused_stages": 1}),
    "crnn_gru1_segments": ("crnn", _crnn(8, 4, (4, 4, 6), (3, 3), ((8, 16), (4, 8), (2, 4)),
                                         1, 8), _head((8,)), _head((8, 8), temperature=2.0),
                           ((True, True), (True, True)), 64, 30, {"unused_gru_layers": 1}),
    "crnn_gru2_single_segment": ("crnn", _crnn(16, 5, (3, 4, 5), (3, 3),
                                               ((20, 40), (7, 9), (3, 2)), 2, 10, (4, 8)),
                                 _head((), output_act=A.Tanh), _head(()),
                                 ((False, False), (False, False)), 64, 12, {}),
    "crnn_gru2_pools": ("crnn", _crnn(10, 3, (4, 5, 6), (5, 3), ((5, 7), (3, 3), (1, 2)), 2, 6),
                        _head((4, 4, 4), A.LeakyReLU, temperature=2.0), _head((6,), A.GELU),
                        ((True, False), (False, True)), 64, 41, {}),
}


def write_analysis_cases(root: str, seed: int = 13) -> list[str]:
    from .export import export_analysis
    from .reference.analysis import AudioInsightCrnn, ObservabilityUnet, random_analysis_net
    out_dir = os.path.join(root, "analysis")
    os.makedirs(out_dir, exist_ok=True)
    rng = np.random.default_rng(seed)
    written = []
    for i, (name, spec) in enumerate(ANALYSIS_NETWORKS.items()):
        kind, cfg, h1, h2, norms, fft, frames, extra = spec
        cls = ObservabilityUnet if kind == "unet" else AudioInsightCrnn
        spectra = np.ascontiguousarray(
            noise_spectra(fft, fft // 2, frames, rng).transpose(0, 2, 1))  # [T, F, 2]
        net = random_analysis_net(cls(cfg, h1, h2, norms=norms, **extra), spectra, rng)
        model = export_analysis(net, fft_size=fft, hop_size=fft // 2, analysis_frames=frames,
                                model_id=name, orientation=("mixed", "torch", "contiguous")[i % 3])
        write_model(model, os.path.join(out_dir, f"{name}.qelmodel"))
        with torch.no_grad():
            record = net.double()(torch.from_numpy(spectra).double())
        write_case(os.path.join(out_dir, f"{name}.case"),
                   {"layer": kind, "spectra": spectra, "output": _out(record)})
        written += [f"{name}.qelmodel", f"{name}.case"]
    # Containers whose records and tensors disagree, refused when the analyzer binds them.
    spectra = np.zeros((8, 33, 2), np.float32)
    refused = {
        "refused_short_head": (ObservabilityUnet(_unet(64, 2, (3, 3), 1, (2, 7)), _head((4,)),
                                                 _head((4,))), 64),
        "refused_framing": (ObservabilityUnet(_unet(64, 2, (3, 3), 1), _head(), _head()), 128),
        "refused_gru_input": (AudioInsightCrnn(_crnn(8, 4, (2, 2, 3), (3, 4),
                                                     ((4, 8), (4, 4), (2, 2)), 1, 4),
                                               _head(), _head()), 64),
    }
    for name, (net, fft) in refused.items():
        net = random_analysis_net(net, spectra, rng) if fft == 64 and "gru" not in name else net
        model = export_analysis(net, fft_size=fft, hop_size=fft // 2, analysis_frames=8,
                                model_id=name)
        write_model(model, os.path.join(out_dir, f"{name}.qelmodel"))
        written.append(f"{name}.qelmodel")
    return written


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(prog="python -m qelmodel.oracle", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("dir")
    ap.add_argument("--frames", type=int, default=240, help="frames per network case")
    ap.add_argument("--quiet", action="store_true")
    args = ap.parse_args(argv)
    torch.set_num_threads(min(2, torch.get_num_threads()))
    start = time.perf_counter()
    layers = write_layer_cases(args.dir)
    networks = write_network_cases(args.dir, args.frames)
    networks += write_vad_cases(args.dir, args.frames)
    networks += write_analysis_cases(args.dir)
    from . import oracle_fast_enhancer
    networks += oracle_fast_enhancer.write_cases(args.dir, args.frames)
    from . import oracle_titanet
    networks += oracle_titanet.write_cases(args.dir)
    from . import oracle_tse
    networks += oracle_tse.write_cases(args.dir, args.frames)
    if not args.quiet:
        print(f"wrote {len(layers)} layer cases and {len(networks)} network files to {args.dir} "
              f"in {time.perf_counter() - start:.1f}s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
