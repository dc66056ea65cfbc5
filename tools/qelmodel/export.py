"""Writes a reference network's weights into a `.qelmodel` container.

    python -m qelmodel.export --preset full|mid|tiny|base|small OUT.qelmodel [--seed N]
        [--sample-rate R]

Linear and GRU weights are written as the (in x out) operand the engine multiplies by:
alternately as a transposed view of torch's [out, in] buffer and as a contiguous copy
(`orientation="mixed"`, the default), so both of the engine's paths are exercised. The ERB
filterbanks are always transposed views; convolution weights are contiguous.
"""

from __future__ import annotations

import argparse
import dataclasses
import os
import sys
from typing import Sequence

import numpy as np
import torch

from . import factories as fx
from . import metadata as md
from . import network as nw
from .container import Model
from .reference.dfn import DeepFilterNet, random_dfn
from .reference.fast_enhancer import FastEnhancer, random_fast_enhancer
from .reference.layers import Conv2dNormAct, Conv2dNormActPixelShuffle, GroupedLinear, SqueezedGru
from .tensors import Tensor

MIB = 1 << 20
DEFAULT_ARENAS = (16 * MIB, 16 * MIB, 16 * MIB)  # linear, stack, heap
ORIENTATIONS = ("mixed", "torch", "contiguous")


def _np(t: torch.Tensor) -> np.ndarray:
    return t.detach().to(torch.float32).cpu().numpy()


class _Writer:
    """Turns torch parameters into tensors and remembers, in section order, every tensor's
    logical value (what the engine must read through dims and strides)."""

    def __init__(self, orientation: str = "mixed"):
        if orientation not in ORIENTATIONS:
            raise ValueError(f"orientation must be one of {ORIENTATIONS}")
        self.orientation = orientation
        self.count = 0
        self.logical: list[np.ndarray] = []

    def plain(self, t) -> Tensor:
        a = _np(t) if isinstance(t, torch.Tensor) else np.asarray(t, np.float32)
        self.logical.append(np.ascontiguousarray(a))
        return Tensor.standard(a)

    def operand(self, weight: torch.Tensor) -> Tensor:
        """torch's [out, in] weight as an (in x out) operand."""
        w = _np(weight)
        if self.orientation == "mixed":
            transposed = self.count % 2 == 0
            self.count += 1
        else:
            transposed = self.orientation == "torch"
        self.logical.append(np.ascontiguousarray(w.T))
        return Tensor.transposed(w) if transposed else Tensor.standard(np.ascontiguousarray(w.T))

    def transposed_view(self, a: np.ndarray) -> Tensor:
        """`a` referenced as a transposed view of a contiguous copy of a.T."""
        a = np.asarray(a, np.float32)
        self.logical.append(np.ascontiguousarray(a))
        return Tensor.transposed(np.ascontiguousarray(a.T))

    # --- records -------------------------------------------------------------------------

    def linear(self, lin: torch.nn.Linear) -> nw.LinearParams:
        w = self.operand(lin.weight)
        return nw.LinearParams(w, self.plain(lin.bias) if lin.bias is not None else None)

    def grouped_linear(self, gl: GroupedLinear) -> nw.GroupedLinearParams:
        return nw.GroupedLinearParams([self.linear(lin) for lin in gl.layers])

    def gru(self, gru: torch.nn.GRU) -> nw.GruParams:
        layers = []
        for l in range(gru.num_layers):
            wih = self.operand(getattr(gru, f"weight_ih_l{l}"))
            whh = self.operand(getattr(gru, f"weight_hh_l{l}"))
            bih = bhh = None
            if gru.bias:
                bih = self.plain(getattr(gru, f"bias_ih_l{l}"))
                bhh = self.plain(getattr(gru, f"bias_hh_l{l}"))
            layers.append(nw.GruLayerParams(wih, whh, bih, bhh))
        return nw.GruParams(layers)

    def squeezed_gru(self, sg: SqueezedGru) -> nw.SqueezedGruParams:
        inp = self.grouped_linear(sg.input)
        gru = self.gru(sg.gru)
        out = self.grouped_linear(sg.output) if sg.output is not None else None
        return nw.SqueezedGruParams(inp, gru, out)

    def conv(self, conv: torch.nn.Conv2d) -> nw.Conv2dParams:
        w = self.plain(conv.weight)
        return nw.Conv2dParams(w, self.plain(conv.bias) if conv.bias is not None else None)

    def conv_block(self, blk: Conv2dNormAct | Conv2dNormActPixelShuffle) -> nw.Conv2dNormActParams:
        conv = self.conv(blk.conv)
        pw = self.conv(blk.pointwise) if blk.pointwise is not None else None
        norm = None
        if blk.norm is not None:
            bn = blk.norm
            norm = nw.BatchNorm2dParams(self.plain(bn.weight), self.plain(bn.bias),
                                        self.plain(bn.running_mean), self.plain(bn.running_var))
        return nw.Conv2dNormActParams(conv, pw, norm)


def dfn_network(net: DeepFilterNet, orientation: str = "mixed"):
    """(the `Dfn` record, logical values of its tensors in section order)."""
    w = _Writer(orientation)
    erb_fb = w.transposed_view(_np(net.erb_fb))
    encoder = nw.EncoderParams(
        erb_in_conv=w.conv_block(net.erb_in_conv), erb_conv1=w.conv_block(net.erb_conv1),
        erb_conv2=w.conv_block(net.erb_conv2), erb_conv3=w.conv_block(net.erb_conv3),
        spec_in_conv=w.conv_block(net.spec_in_conv), spec_conv1=w.conv_block(net.spec_conv1),
        spec_embed=w.grouped_linear(net.spec_embed), embed_gru=w.squeezed_gru(net.embed_gru))
    erb_decoder = nw.ErbDecoderParams(
        gru=w.squeezed_gru(net.erb_gru),
        skip3=w.conv_block(net.skip3), up3=w.conv_block(net.up3),
        skip2=w.conv_block(net.skip2), up2=w.conv_block(net.up2),
        skip1=w.conv_block(net.skip1), up1=w.conv_block(net.up1),
        skip0=w.conv_block(net.skip0), mask_out=w.conv_block(net.mask_out))
    df_decoder = nw.DfDecoderParams(gru=w.squeezed_gru(net.df_gru),
                                    coef_conv=w.conv_block(net.coef_conv),
                                    coef_out=w.grouped_linear(net.coef_out))
    vad = None
    if net.vad_conv0 is not None:
        conv0 = w.conv_block(net.vad_conv0)
        freq = w.linear(net.vad_freq_proj)
        chan = w.linear(net.vad_chan_proj)
        vad = nw.VadDecoderParams(conv0, freq, chan, [w.conv_block(c) for c in net.vad_convs])
    film = None
    if net.film is not None:
        film = nw.FilmFusionParams(w.linear(net.film.first), w.linear(net.film.second))
    inv = w.transposed_view(_np(net.erb_inv_fb))
    params = nw.DeepFilterNetParams(erb_fb=erb_fb, encoder=encoder, erb_decoder=erb_decoder,
                                    df_decoder=df_decoder, vad_decoder=vad, film=film,
                                    erb_inv_fb=inv)
    return nw.Dfn(net.config, params), w.logical


def fast_enhancer_network(net: FastEnhancer, orientation: str = "mixed"):
    """(the `FastEnhancer` record, logical values of its tensors in section order)."""
    w = _Writer(orientation)
    stem = w.conv_block(net.stem)
    encoder = [w.conv_block(layer) for layer in net.encoder]
    rf = net.rnnformer
    freq_in, freq_out = w.linear(rf.freq_in), w.linear(rf.freq_out)
    conv_in, conv_out = w.conv_block(rf.conv_in), w.conv_block(rf.conv_out)
    blocks = [nw.RnnFormerBlockParams(
        gru=w.gru(b.gru), linear_1=w.linear(b.linear_1), freq_linear_1=w.linear(b.freq_linear_1),
        freq_linear_2=w.linear(b.freq_linear_2), linear_2=w.linear(b.linear_2))
        for b in rf.blocks]
    merge, upsampler = w.conv_block(net.output_merge), w.conv_block(net.output_upsampler)
    decoder = [nw.DecoderLayerParams(w.conv_block(a), w.conv_block(b)) for a, b in net.decoder]
    params = nw.FastEnhancerParams(
        stem=stem, encoder_layers=encoder, rnnformer_freq_in=freq_in,
        rnnformer_freq_out=freq_out, rnnformer_conv_in=conv_in, rnnformer_conv_out=conv_out,
        rnnformer_blocks=blocks, output_merge=merge, output_upsampler=upsampler,
        decoder_layers=decoder)
    return nw.FastEnhancer(net.config, params), w.logical


def export_fast_enhancer(net: FastEnhancer, *, sample_rate: int = 16000,
                         hop_size: int | None = None, model_id: str = "fast-enhancer",
                         arena_sizes: Sequence[int] = DEFAULT_ARENAS,
                         orientation: str = "mixed") -> Model:
    """A complete enhancement model: Enhancement metadata framed like the network (Hann window
    of fft_size, hop fft_size / 2 unless given, look-ahead M frames) and the network."""
    network, _ = fast_enhancer_network(net, orientation)
    stft = fx.stft_config(sample_rate, net.fft_size, hop_size or net.fft_size // 2)
    metadata = fx.enhancement_metadata(stft, lookahead_frames=net.lookahead)
    linear, stack, heap = (int(v) for v in arena_sizes)
    return Model(model_id, linear, stack, heap, network, metadata)


def export_dfn(net: DeepFilterNet, *, sample_rate: int = 48000, model_id: str = "dfn",
               arena_sizes: Sequence[int] = DEFAULT_ARENAS, orientation: str = "mixed",
               metadata: md.Enhancement | None = None) -> Model:
    """A complete enhancement model: Enhancement metadata framed like the network (Hann
    window of fft_size, the network's hop, look-ahead df_lookahead frames) and the network."""
    network, _ = dfn_network(net, orientation)
    if metadata is None:
        stft = fx.stft_config(sample_rate, net.fft_size, net.hop_size)
        metadata = fx.enhancement_metadata(stft, lookahead_frames=net.df_lookahead)
    linear, stack, heap = (int(v) for v in arena_sizes)
    return Model(model_id, linear, stack, heap, network, metadata)


def measured_arena_sizes(model: Model) -> tuple[int, int, int] | None:
    """What the engine's measuring pass says the network needs of each arena, or None when the
    qel_sdk package is not importable (or cannot run this network)."""
    try:
        import qel_sdk
        from qel_sdk import _qel_sdk
    except ImportError:
        return None
    import tempfile
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "model.qelmodel")
        write_model(model, path)
        needed = _qel_sdk._model_info(qel_sdk.Model.from_file(path))["needed_arena_sizes"]
    return None if needed is None else tuple(int(v) for v in needed)


def with_measured_arenas(model: Model) -> Model:
    """The model with the arena sizes the engine measured (unchanged without qel_sdk)."""
    sizes = measured_arena_sizes(model)
    if sizes is None:
        return model
    return dataclasses.replace(model, linear_bytes=sizes[0], stack_bytes=sizes[1],
                               heap_bytes=sizes[2])


def write_model(model: Model, path: str | os.PathLike) -> int:
    data = model.to_bytes()
    parent = os.path.dirname(os.path.abspath(os.fspath(path)))
    os.makedirs(parent, exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return len(data)


# --- presets ---------------------------------------------------------------------------------


def full_config(**overrides) -> nw.DeepFilterNetConfig:
    """48 kHz, fft 960, hop 480, 32 ERB bands, 96 deep-filter bins, 64 channels, hidden 256,
    VAD head."""
    cfg = dict(fft_size=960, hop_size=480, erb_bands=32, df_bins=96, df_order=5,
               df_lookahead=2, conv_lookahead=2, input_kernel=(3, 3), conv_kernel=(1, 3),
               conv_channels=64, separable=True, upsample=nw.UpsampleConv.PixelShuffle,
               emb_hidden=256, enc_gru_layers=1, erb_gru_layers=2, df_gru_layers=2,
               linear_groups=8, mask_activation=None, df_activation=None,
               vad=nw.VadConfig(0, 8, (1, 3), 1, 0), speaker_fusion=None)
    cfg.update(overrides)
    return nw.DeepFilterNetConfig(**cfg)


PRESETS = {
    "full": dict(),
    "mid": dict(conv_channels=32, emb_hidden=128),
}


def fast_enhancer_preset_config(name: str, **overrides) -> nw.FastEnhancerConfig:
    """Three sizes at 16 kHz, tiny / base / small (about 22 k, 95 k and
    197 k parameters): fft 512, stem kernel 8 and stride 4 (F' = 64), one frame of look-ahead."""
    cfg = dict(fft_size=512, stem_kernel=8, stem_stride=4, decoder_kernel=3, encoder_kernel=3,
               lookahead_frames=1, lookahead_layers=1, filter_taps=3,
               activation=nw.Activation.SiLU)
    cfg.update(FAST_ENHANCER_PRESETS[name])
    cfg.update(overrides)
    return nw.FastEnhancerConfig(**cfg)


FAST_ENHANCER_PRESETS = {
    "tiny": dict(channels=20, encoder_layers=2, decoder_layers=2, rnnformer_blocks=2,
                 rnnformer_channels=16, rnnformer_freq=16, freq_hidden=32),
    "base": dict(channels=44, encoder_layers=2, decoder_layers=2, rnnformer_blocks=3,
                 rnnformer_channels=36, rnnformer_freq=24, freq_hidden=48),
    "small": dict(channels=60, encoder_layers=3, decoder_layers=3, rnnformer_blocks=3,
                  rnnformer_channels=48, rnnformer_freq=32, freq_hidden=64),
}


def preset_config(name: str) -> nw.DeepFilterNetConfig:
    if name not in PRESETS:
        raise ValueError(f"unknown preset {name!r}; one of {sorted(PRESETS)}")
    return full_config(**PRESETS[name])


def preset_model(name: str, seed: int = 0, sample_rate: int | None = None,
                 arena_sizes: Sequence[int] = DEFAULT_ARENAS) -> Model:
    if name in FAST_ENHANCER_PRESETS:
        fe = random_fast_enhancer(fast_enhancer_preset_config(name), seed)
        return export_fast_enhancer(fe, sample_rate=sample_rate or 16000,
                                    model_id=f"fast-enhancer-{name}-random",
                                    arena_sizes=arena_sizes)
    net = random_dfn(preset_config(name), seed)
    return export_dfn(net, sample_rate=sample_rate or 48000, model_id=f"dfn-{name}-random",
                      arena_sizes=arena_sizes)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(prog="python -m qelmodel.export", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out")
    ap.add_argument("--preset", choices=sorted(PRESETS) + sorted(FAST_ENHANCER_PRESETS),
                    default="full")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--sample-rate", type=int,
                    help="the model's rate (default 48000, 16000 for the FastEnhancer presets)")
    ap.add_argument("--arena-sizes", type=int, nargs=3, metavar=("LINEAR", "STACK", "HEAP"),
                    help="declared arena sizes (default: what the engine measures, when qel_sdk "
                         "is installed, else 16 MiB each)")
    args = ap.parse_args(argv)
    torch.set_num_threads(min(2, torch.get_num_threads()))
    model = preset_model(args.preset, args.seed, args.sample_rate,
                         args.arena_sizes or DEFAULT_ARENAS)
    if args.arena_sizes is None:
        model = with_measured_arenas(model)
    n = write_model(model, args.out)
    print(f"wrote {args.out} ({model.id}, {n} bytes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
