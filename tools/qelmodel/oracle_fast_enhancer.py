"""Oracle cases of the FastEnhancer network, under DIR/fast_enhancer/ (written by
`python -m qelmodel.oracle DIR`):

- layers/<layer>_<what>.case: an RnnFormer block or a whole RnnFormer alone, stepped one frame
  per call from zero state, with its weights, inputs and expected outputs;
- networks/<name>.qelmodel + <name>.case: a random-weight enhancement model and the frames the
  streaming reference returns for its spectra, one per call;
- invalid/<name>.qelmodel: containers whose configuration, tensors or framing disagree, which
  binding must refuse (and one with an activation index outside the table, which loading must).

Expected values are computed in double precision from single-precision inputs and weights.
"""

from __future__ import annotations

import dataclasses
import os

import numpy as np
import torch

from . import factories as fx
from . import network as nw
from .casefile import write_case
from .export import export_fast_enhancer, fast_enhancer_preset_config, write_model
from .reference.dfn import noise_spectra
from .reference.fast_enhancer import RnnFormer, RnnFormerBlock, random_fast_enhancer
from .reference.layers import Conv2dNormAct
from .oracle import _f32, _out, _randomize, _t, operand

A = nw.Activation


def small_config(**overrides) -> nw.FastEnhancerConfig:
    """fft 64: F - 1 = 32 bins, stride 4 -> F' = 8."""
    cfg = dict(fft_size=64, channels=6, stem_kernel=4, stem_stride=4, decoder_kernel=3,
               decoder_layers=2, encoder_kernel=3, lookahead_frames=1, encoder_layers=2,
               lookahead_layers=1, filter_taps=3, rnnformer_blocks=2, rnnformer_channels=8,
               rnnformer_freq=6, freq_hidden=10, activation=A.SiLU)
    cfg.update(overrides)
    return nw.FastEnhancerConfig(**cfg)


def _layers(n: int) -> dict:
    return dict(encoder_layers=n, decoder_layers=n)


# name -> configuration (16 kHz models, hop fft / 2)
NETWORKS = {
    "fe_small": small_config(),
    "fe_no_encoder_layers": small_config(**_layers(0), lookahead_layers=0, lookahead_frames=0,
                                         filter_taps=2, activation=A.ReLU),
    "fe_no_blocks_stride1": small_config(fft_size=32, stem_stride=1, stem_kernel=3,
                                         rnnformer_blocks=0, activation=A.GELU),
    "fe_lookahead2_three_layers": small_config(**_layers(3), lookahead_layers=2,
                                               lookahead_frames=2, filter_taps=4,
                                               stem_stride=2, stem_kernel=5, encoder_kernel=5,
                                               decoder_kernel=1, activation=A.Tanh),
    "fe_no_lookahead_taps1": small_config(lookahead_frames=0, lookahead_layers=0, filter_taps=1,
                                          rnnformer_blocks=3, stem_stride=8, stem_kernel=8),
    "fe_all_lookahead_eight_blocks": small_config(**_layers(4), lookahead_layers=4,
                                                  lookahead_frames=1, rnnformer_blocks=8,
                                                  filter_taps=5, activation=A.Sigmoid),
    "fe_tiny": fast_enhancer_preset_config("tiny"),
    "fe_base": fast_enhancer_preset_config("base"),
    "fe_small_size": fast_enhancer_preset_config("small"),
}


# --- layers --------------------------------------------------------------------------------


def _linear_entries(lin: torch.nn.Linear, name: str, transposed: bool) -> dict:
    e = {f"{name}_weight": operand(lin.weight, transposed)}
    if lin.bias is not None:
        e[f"{name}_bias"] = _f32(lin.bias.detach().numpy())
    return e


def _block_entries(blk: RnnFormerBlock, prefix: str = "") -> dict:
    e = {f"{prefix}gru_weight_ih": operand(blk.gru.weight_ih_l0, True),
         f"{prefix}gru_weight_hh": operand(blk.gru.weight_hh_l0, False)}
    for i, name in enumerate(("linear_1", "freq_linear_1", "freq_linear_2", "linear_2")):
        e.update(_linear_entries(getattr(blk, name), prefix + name, i % 2 == 0))
    return e


def _conv_entries(blk: Conv2dNormAct, prefix: str) -> dict:
    bn = blk.norm
    return {f"{prefix}_weight": _f32(blk.conv.weight.detach().numpy()),
            f"{prefix}_norm_weight": _f32(bn.weight.detach().numpy()),
            f"{prefix}_norm_bias": _f32(bn.bias.detach().numpy()),
            f"{prefix}_norm_mean": _f32(bn.running_mean.numpy()),
            f"{prefix}_norm_var": _f32(bn.running_var.numpy())}


def write_layer_cases(root: str, rng) -> list[str]:
    out_dir = os.path.join(root, "layers")
    os.makedirs(out_dir, exist_ok=True)
    written = []
    # name, P, F_r, F_h, steps
    for nm, p, f, h, steps in (("p8_f6_h10", 8, 6, 10, 12), ("p5_f9_h4", 5, 9, 4, 7),
                               ("p1_f1_h1", 1, 1, 1, 5)):
        blk = _randomize(RnnFormerBlock(p, f, h), rng)
        x = _f32(rng.standard_normal((steps, 1, f, p)))
        with torch.no_grad():
            y, hn = blk(_t(x), blk.zero_state(1, torch.float64))
        name = f"rnnformer_block_{nm}.case"
        write_case(os.path.join(out_dir, name),
                   {"layer": "rnnformer_block", "config": [p, f, h], **_block_entries(blk),
                    "input": x, "output": _out(y), "h_n": _out(hn)})
        written.append(name)
    # name, C, F', P, F_r, F_h, blocks, steps
    for nm, c, fp, p, f, h, nb, steps in (("c4_blocks2", 4, 8, 6, 5, 7, 2, 10),
                                          ("c3_no_blocks", 3, 7, 4, 6, 3, 0, 4),
                                          ("c6_blocks3_narrow", 6, 4, 3, 2, 9, 3, 8)):
        rf = _randomize(RnnFormer(c, fp, p, f, h, nb), rng)
        x = _f32(rng.standard_normal((steps, c, fp)))
        with torch.no_grad():
            states = [s.double() for s in rf.zero_states(1)]
            y, _ = rf(_t(x)[None], states)
        e = {"layer": "rnnformer", "config": [c, fp, p, f, h, nb]}
        e.update(_linear_entries(rf.freq_in, "freq_in", True))
        e.update(_linear_entries(rf.freq_out, "freq_out", False))
        e.update(_conv_entries(rf.conv_in, "conv_in"))
        e.update(_conv_entries(rf.conv_out, "conv_out"))
        for j, blk in enumerate(rf.blocks):
            e.update(_block_entries(blk, f"block{j}_"))
        name = f"rnnformer_{nm}.case"
        write_case(os.path.join(out_dir, name), {**e, "input": x, "output": _out(y[0])})
        written.append(name)
    return written


# --- networks ------------------------------------------------------------------------------


def stream(net, spectra: torch.Tensor) -> torch.Tensor:
    """[T, 2, F] fed one frame per call, as the runner does -> [T, 2, F]."""
    states = [s.to(spectra.dtype) for s in net.zero_states()]
    window = torch.zeros(1, 2, net.bins, net.window, dtype=spectra.dtype)
    outs = []
    for frame in spectra:
        window = torch.cat([window[..., 1:], frame.reshape(1, 2, net.bins, 1)], dim=-1)
        y, states = net.forward_frame(window, states)
        outs.append(y[0, :, :, 0])
    return torch.stack(outs)


def write_network_cases(root: str, rng, frames: int) -> list[str]:
    out_dir = os.path.join(root, "networks")
    os.makedirs(out_dir, exist_ok=True)
    written = []
    for i, (name, cfg) in enumerate(NETWORKS.items()):
        net = random_fast_enhancer(cfg, rng)
        model = export_fast_enhancer(net, model_id=name,
                                     orientation=("mixed", "torch", "contiguous")[i % 3])
        write_model(model, os.path.join(out_dir, f"{name}.qelmodel"))
        spectra = noise_spectra(net.fft_size, net.fft_size // 2, frames, rng)
        with torch.no_grad():
            y = stream(net.double(), _t(spectra))
        write_case(os.path.join(out_dir, f"{name}.case"),
                   {"layer": "fast_enhancer", "spectra": spectra, "output": _out(y)})
        written += [f"{name}.qelmodel", f"{name}.case"]
    return written


# --- refused containers --------------------------------------------------------------------


def _swap_freq_projections(p: nw.FastEnhancerParams) -> nw.FastEnhancerParams:
    return dataclasses.replace(p, rnnformer_freq_in=p.rnnformer_freq_out,
                               rnnformer_freq_out=p.rnnformer_freq_in)


def _drop_last_encoder_layer(p: nw.FastEnhancerParams) -> nw.FastEnhancerParams:
    return dataclasses.replace(p, encoder_layers=p.encoder_layers[:-1])


def _later_lookahead(m):
    return dataclasses.replace(m, lookahead_frames=m.lookahead_frames + 1)


def _framed_at_128(m):
    return dataclasses.replace(m, stft=fx.stft_config(16000, 128))


# name -> (configuration changes, parameter change, metadata change)
INVALID = {
    "channels_disagree": (dict(channels=5), None, None),
    "decoder_layers_differ": (dict(decoder_layers=1), None, None),
    "lookahead_layers_exceed": (dict(lookahead_layers=3), None, None),
    "taps_below_lookahead": (dict(filter_taps=1), None, None),
    "stride_does_not_divide": (dict(stem_stride=3), None, None),
    "freq_sizes_disagree": (dict(rnnformer_freq=5), None, None),
    "leaky_relu_blocks": (dict(activation=A.LeakyReLU), None, None),
    "activation_out_of_table": (dict(activation=7), None, None),
    "swapped_projections": ({}, _swap_freq_projections, None),
    "missing_encoder_layer": ({}, _drop_last_encoder_layer, None),
    "metadata_lookahead_differs": ({}, None, _later_lookahead),
    "fft_differs_from_framing": ({}, None, _framed_at_128),
}


def write_invalid_models(root: str, rng) -> list[str]:
    out_dir = os.path.join(root, "invalid")
    os.makedirs(out_dir, exist_ok=True)
    net = random_fast_enhancer(small_config(), rng, calibrate=False)
    valid = export_fast_enhancer(net, model_id="fe_invalid")
    record = valid.network
    written = []
    for name, (changes, change_params, change_metadata) in INVALID.items():
        cfg = dataclasses.replace(record.config, **changes)
        params = change_params(record.params) if change_params else record.params
        md = change_metadata(valid.metadata) if change_metadata else valid.metadata
        model = dataclasses.replace(valid, network=nw.FastEnhancer(cfg, params), metadata=md)
        write_model(model, os.path.join(out_dir, f"{name}.qelmodel"))
        written.append(f"{name}.qelmodel")
    return written


def write_cases(root: str, frames: int = 240, seed: int = 13) -> list[str]:
    base = os.path.join(root, "fast_enhancer")
    rng = np.random.default_rng(seed)
    return (write_layer_cases(base, rng) + write_network_cases(base, rng, frames) +
            write_invalid_models(base, rng))
