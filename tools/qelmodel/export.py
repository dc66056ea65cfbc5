"""Writes a reference network's weights into a `.qelmodel` container.

    python -m qelmodel.export --preset full|mid OUT.qelmodel [--seed N] [--sample-rate R]
    python -m qelmodel.export --kind tse --preset full|mid OUT.qelmodel [--fusion-hidden H]
    python -m qelmodel.export --kind vad --preset full|mid|small OUT.qelmodel [--sample-rate R]
    python -m qelmodel.export --kind fe --preset tiny|base|small OUT.qelmodel [--sample-rate R]
    python -m qelmodel.export --kind unet|crnn OUT.qelmodel [--seed N] [--sample-rate R]
    python -m qelmodel.export --kind titanet OUT.qelmodel [--seed N] [--sample-rate R]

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
from .reference.dfn import DeepFilterNet, DfnEncoder, DfnVadHead, random_dfn
from .reference.dfn_vad import DfnVad, random_dfn_vad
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


def _encoder_params(w: _Writer, enc: DfnEncoder) -> nw.EncoderParams:
    return nw.EncoderParams(
        erb_in_conv=w.conv_block(enc.erb_in_conv), erb_conv1=w.conv_block(enc.erb_conv1),
        erb_conv2=w.conv_block(enc.erb_conv2), erb_conv3=w.conv_block(enc.erb_conv3),
        spec_in_conv=w.conv_block(enc.spec_in_conv), spec_conv1=w.conv_block(enc.spec_conv1),
        spec_embed=w.grouped_linear(enc.spec_embed), embed_gru=w.squeezed_gru(enc.embed_gru))


def _vad_head_params(w: _Writer, head: DfnVadHead) -> nw.VadDecoderParams:
    conv0 = w.conv_block(head.conv0)
    freq = w.linear(head.freq_proj)
    chan = w.linear(head.chan_proj)
    return nw.VadDecoderParams(conv0, freq, chan, [w.conv_block(c) for c in head.convs])


def dfn_network(net: DeepFilterNet, orientation: str = "mixed"):
    """(the `Dfn` record, logical values of its tensors in section order)."""
    w = _Writer(orientation)
    erb_fb = w.transposed_view(_np(net.erb_fb))
    encoder = _encoder_params(w, net.encoder)
    erb_decoder = nw.ErbDecoderParams(
        gru=w.squeezed_gru(net.erb_gru),
        skip3=w.conv_block(net.skip3), up3=w.conv_block(net.up3),
        skip2=w.conv_block(net.skip2), up2=w.conv_block(net.up2),
        skip1=w.conv_block(net.skip1), up1=w.conv_block(net.up1),
        skip0=w.conv_block(net.skip0), mask_out=w.conv_block(net.mask_out))
    df_decoder = nw.DfDecoderParams(gru=w.squeezed_gru(net.df_gru),
                                    coef_conv=w.conv_block(net.coef_conv),
                                    coef_out=w.grouped_linear(net.coef_out))
    vad = _vad_head_params(w, net.vad_head) if net.vad_head is not None else None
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


VOICEPRINT_LEN = 192


def export_tse(net: DeepFilterNet, *, sample_rate: int = 48000, model_id: str = "tse",
               arena_sizes: Sequence[int] = DEFAULT_ARENAS, orientation: str = "mixed",
               voiceprint_len: int = VOICEPRINT_LEN) -> Model:
    """A complete target-speaker model: TseEnhancement metadata framed like the network (Hann
    window of fft_size, the network's hop, look-ahead df_lookahead frames, voiceprints of
    `voiceprint_len` values) and the network."""
    network, _ = dfn_network(net, orientation)
    stft = fx.stft_config(sample_rate, net.fft_size, net.hop_size)
    metadata = fx.tse_enhancement_metadata(stft, lookahead_frames=net.df_lookahead,
                                           voiceprint_len=voiceprint_len)
    linear, stack, heap = (int(v) for v in arena_sizes)
    return Model(model_id, linear, stack, heap, network, metadata)


def dfn_vad_network(net: DfnVad, orientation: str = "mixed"):
    """(the `DfnVad` record, logical values of its tensors in section order). The filterbank is
    a transposed view except with `orientation="contiguous"`."""
    w = _Writer(orientation)
    fb = _np(net.erb_fb)
    erb_fb = w.plain(fb) if orientation == "contiguous" else w.transposed_view(fb)
    params = nw.DfnVadParams(erb_fb, _encoder_params(w, net.encoder),
                             _vad_head_params(w, net.vad_head))
    return nw.DfnVad(net.config, params), w.logical


def vad_defaults(sensitivity: float = 0.5, minimum_speech_ms: int = 30,
                 speech_hold_ms: int = 50) -> md.VadConfig:
    """The detector defaults the exported metadata carries."""
    return fx.vad_config(sensitivity=sensitivity, minimum_speech_ms=minimum_speech_ms,
                         speech_hold_ms=speech_hold_ms)


def export_dfn_vad(net: DfnVad, *, sample_rate: int = 16000, model_id: str = "dfn-vad",
                   arena_sizes: Sequence[int] = DEFAULT_ARENAS, orientation: str = "mixed",
                   metadata: md.Vad | None = None) -> Model:
    """A complete detector model: Vad metadata framed like the network (Hann window of
    fft_size, the network's hop, look-ahead lookahead_frames frames, `vad_defaults()`) and the
    network."""
    network, _ = dfn_vad_network(net, orientation)
    if metadata is None:
        stft = fx.stft_config(sample_rate, net.fft_size, net.hop_size)
        metadata = fx.vad_metadata(stft, lookahead_frames=net.lookahead_frames,
                                   vad=vad_defaults())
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


# --- analysis networks -----------------------------------------------------------------------


def _batch_norm(w: _Writer, bn: torch.nn.BatchNorm2d) -> nw.BatchNorm2dParams:
    return nw.BatchNorm2dParams(w.plain(bn.weight), w.plain(bn.bias), w.plain(bn.running_mean),
                                w.plain(bn.running_var))


def _attention_pool(w: _Writer, head) -> nw.AttentionPoolParams:
    nw_ = w.plain(head.norm_weight) if head.norm_weight is not None else None
    nb = w.plain(head.norm_bias) if head.norm_bias is not None else None
    return nw.AttentionPoolParams(norm_weight=nw_, norm_bias=nb, attention=w.linear(head.attention),
                                  hidden=[w.linear(l) for l in head.hidden],
                                  output=w.linear(head.output))


def _unet_block(w: _Writer, blk) -> nw.UnetBlockParams:
    return nw.UnetBlockParams(w.conv(blk.conv1), _batch_norm(w, blk.norm1), w.conv(blk.conv2),
                              _batch_norm(w, blk.norm2))


def observability_unet_network(net, orientation: str = "mixed") -> nw.ObservabilityUnet:
    """The `ObservabilityUnet` record of a reference U-Net (unused stages written after the
    applied ones)."""
    w = _Writer(orientation)
    stages = [nw.UnetEncoderStageParams(_unet_block(w, s)) for s in list(net.stages) +
              list(net.unused)][:3]
    return nw.ObservabilityUnet(
        config=net.config, head_1=net.head_1_config, head_2=net.head_2_config,
        encoder_stages=stages, bottleneck=_unet_block(w, net.bottleneck),
        linear=w.linear(net.linear), head_1_params=_attention_pool(w, net.head_1),
        head_2_params=_attention_pool(w, net.head_2))


def audio_insight_crnn_network(net, orientation: str = "mixed") -> nw.AudioInsightCrnn:
    w = _Writer(orientation)
    blocks = [nw.FrameEncoderBlock(w.conv(c), _batch_norm(w, n))
              for c, n in zip(net.convs, net.norms)]
    gru = w.gru(net.gru)
    if net.unused_gru is not None:
        gru.layers += w.gru(net.unused_gru).layers
    return nw.AudioInsightCrnn(
        config=net.config, head_1=net.head_1_config, head_2=net.head_2_config,
        frame_encoder=nw.FrameEncoderParams(blocks), gru=gru,
        head_1_params=_attention_pool(w, net.head_1), head_2_params=_attention_pool(w, net.head_2))


def export_analysis(net, *, sample_rate: int = 16000, fft_size: int, hop_size: int,
                    analysis_frames: int, analysis_count: int = 1, weights=(1.0, 0.0, 0.0),
                    model_id: str = "analysis", arena_sizes: Sequence[int] = DEFAULT_ARENAS,
                    orientation: str = "mixed") -> Model:
    """A complete analysis model around a reference U-Net or CRNN."""
    from .reference.analysis import ObservabilityUnet
    network = (observability_unet_network(net, orientation) if isinstance(net, ObservabilityUnet)
               else audio_insight_crnn_network(net, orientation))
    stft = fx.stft_config(sample_rate, fft_size, hop_size)
    metadata = fx.analysis_metadata(stft, analysis_frames, analysis_count, weights)
    linear, stack, heap = (int(v) for v in arena_sizes)
    return Model(model_id, linear, stack, heap, network, metadata)


# --- speaker embedding ---------------------------------------------------------------------


def _batch_norm1d(w: _Writer, bn: torch.nn.BatchNorm1d) -> nw.BatchNorm1dParams:
    return nw.BatchNorm1dParams(w.plain(bn.weight), w.plain(bn.bias), w.plain(bn.running_mean),
                                w.plain(bn.running_var))


def _conv1d(w: _Writer, conv: torch.nn.Conv1d) -> nw.Conv1dParams:
    return nw.Conv1dParams(w.plain(conv.weight),
                           w.plain(conv.bias) if conv.bias is not None else None)


def titanet_network(net, orientation: str = "mixed") -> nw.TitaNet:
    """The `TitaNet` record of a reference speaker network; the squeeze-and-excitation weights
    are (in x out) linear operands."""
    w = _Writer(orientation)
    blocks = []
    for b in net.blocks:
        convs = [nw.JasperConvBlockParams(_conv1d(w, s.depthwise), _conv1d(w, s.pointwise),
                                          _batch_norm1d(w, s.norm)) for s in b.subs]
        residual = (nw.JasperResidualParams(_conv1d(w, b.res_conv), _batch_norm1d(w, b.res_norm))
                    if b.res_conv is not None else None)
        blocks.append(nw.JasperBlockParams(conv_blocks=convs, se_first=w.linear(b.se_first),
                                           se_second=w.linear(b.se_second), residual=residual))
    return nw.TitaNet(
        mel_fb=w.plain(net.mel_fb), encoder=nw.ConvAsrEncoderParams(blocks),
        att_conv1=_conv1d(w, net.att_conv1), att_norm=_batch_norm1d(w, net.att_norm),
        att_conv2=_conv1d(w, net.att_conv2), pool_norm=_batch_norm1d(w, net.pool_norm),
        projection=_conv1d(w, net.projection))


def export_titanet(net, *, sample_rate: int = 16000, fft_size: int = 512, hop_size: int = 160,
                   window_size: int | None = None, enrollment_frames: int = 3000,
                   model_id: str = "titanet", arena_sizes: Sequence[int] = DEFAULT_ARENAS,
                   orientation: str = "mixed") -> Model:
    """An Enrollment model around a reference speaker network."""
    stft = fx.stft_config(sample_rate, fft_size, hop_size, window_size)
    metadata = fx.enrollment_metadata(stft, enrollment_frames)
    linear, stack, heap = (int(v) for v in arena_sizes)
    return Model(model_id, linear, stack, heap, titanet_network(net, orientation), metadata)


# Seconds of audio the preset speaker model enrolls at most.
ENROLLMENT_SECONDS = 30


def titanet_preset_model(seed: int = 0, sample_rate: int = 16000,
                         arena_sizes: Sequence[int] = DEFAULT_ARENAS) -> Model:
    """A random-weight speaker model of the real size: 25 ms windows in a 32 ms fft, 10 ms hops
    at `sample_rate`, up to 30 s per enrollment; batch norms fitted to noise spectra."""
    from .reference.dfn import noise_spectra
    from .reference.titanet import random_titanet
    if sample_rate % 100:
        raise ValueError("the speaker preset needs a sample rate divisible by 100")
    hop, win = sample_rate // 100, sample_rate // 40
    fft = 1 << (win - 1).bit_length()
    rng = np.random.default_rng(seed)
    net = random_titanet(fft // 2 + 1, noise_spectra(fft, hop, 200, rng), rng)
    return export_titanet(net, sample_rate=sample_rate, fft_size=fft, hop_size=hop,
                          window_size=win, enrollment_frames=ENROLLMENT_SECONDS * sample_rate // hop,
                          model_id="titanet-random", arena_sizes=arena_sizes)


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


def preset_model(name: str, seed: int = 0, sample_rate: int = 48000,
                 arena_sizes: Sequence[int] = DEFAULT_ARENAS) -> Model:
    net = random_dfn(preset_config(name), seed)
    return export_dfn(net, sample_rate=sample_rate, model_id=f"dfn-{name}-random",
                      arena_sizes=arena_sizes)


def tse_preset_config(name: str, fusion_hidden: int | None = None) -> nw.DeepFilterNetConfig:
    """A dfn preset whose embedding is modulated by a voiceprint of 192 values: directly
    (S -> S -> 2H, the first fusion kind) or through `fusion_hidden` units (the second)."""
    cfg = preset_config(name)
    return dataclasses.replace(cfg, speaker_fusion=nw.SpeakerFusionConfig(
        cfg.emb_hidden, VOICEPRINT_LEN, fusion_hidden))


def preset_tse_model(name: str, seed: int = 0, sample_rate: int = 48000,
                     arena_sizes: Sequence[int] = DEFAULT_ARENAS,
                     fusion_hidden: int | None = None) -> Model:
    net = random_dfn(tse_preset_config(name, fusion_hidden), seed)
    kind = "direct" if fusion_hidden is None else f"hidden{fusion_hidden}"
    return export_tse(net, sample_rate=sample_rate, model_id=f"tse-{name}-{kind}-random",
                      arena_sizes=arena_sizes)


def preset_fast_enhancer_model(name: str, seed: int = 0, sample_rate: int = 16000,
                               arena_sizes: Sequence[int] = DEFAULT_ARENAS) -> Model:
    net = random_fast_enhancer(fast_enhancer_preset_config(name), seed)
    return export_fast_enhancer(net, sample_rate=sample_rate,
                                model_id=f"fast-enhancer-{name}-random", arena_sizes=arena_sizes)


def vad_full_config(sample_rate: int = 16000, **overrides) -> nw.DfnVadConfig:
    """20 ms frames every 10 ms at `sample_rate` (16 kHz: fft 320, hop 160), 32 ERB bands, up
    to 96 complex bins, 64 channels, hidden 256, one frame of look-ahead, a VAD head of 8
    channels with one extra convolution."""
    if sample_rate % 100:
        raise ValueError("the detector presets need a sample rate divisible by 100")
    fft, hop = sample_rate // 50, sample_rate // 100
    bins = fft // 2 + 1
    cfg = dict(fft_size=fft, hop_size=hop, erb_bands=32,
               df_bins=96 if bins > 96 else 2 * (bins // 4), window_frames=3,
               lookahead_frames=1, conv_lookahead=1, input_kernel=(3, 3), conv_kernel=(1, 3),
               conv_channels=64, separable=True, emb_hidden=256, enc_gru_layers=1,
               linear_groups=8, vad=nw.VadConfig(0, 8, (1, 3), 1, 0))
    cfg.update(overrides)
    return nw.DfnVadConfig(**cfg)


VAD_PRESETS = {
    "full": dict(),
    "mid": dict(conv_channels=32, emb_hidden=128),
    "small": dict(conv_channels=16, emb_hidden=64),
}


def preset_vad_config(name: str, sample_rate: int = 16000) -> nw.DfnVadConfig:
    if name not in VAD_PRESETS:
        raise ValueError(f"unknown detector preset {name!r}; one of {sorted(VAD_PRESETS)}")
    return vad_full_config(sample_rate, **VAD_PRESETS[name])


def preset_vad_model(name: str, seed: int = 0, sample_rate: int = 16000,
                     arena_sizes: Sequence[int] = DEFAULT_ARENAS) -> Model:
    net = random_dfn_vad(preset_vad_config(name, sample_rate), seed)
    return export_dfn_vad(net, sample_rate=sample_rate,
                          model_id=f"dfn-vad-{name}-{sample_rate // 1000}k-random",
                          arena_sizes=arena_sizes)
# Seconds of audio one preset analysis covers.
ANALYSIS_WINDOW_SECONDS = 5


def analysis_preset_model(kind: str, seed: int = 0, sample_rate: int = 48000,
                          arena_sizes: Sequence[int] = DEFAULT_ARENAS) -> Model:
    """A random-weight analysis model of realistic size: fft of 20 ms, 10 ms hops, five
    seconds per analysis; batch norms fitted to noise spectra."""
    from .reference.analysis import AudioInsightCrnn, ObservabilityUnet, random_analysis_net
    from .reference.dfn import noise_spectra
    fft, hop = sample_rate // 50, sample_rate // 100
    frames = ANALYSIS_WINDOW_SECONDS * sample_rate // hop
    head = lambda hidden, t=1.0: nw.AudioInsightCrnnHeadConfig(  # noqa: E731
        list(hidden), nw.Activation.ReLU, nw.Activation.Sigmoid, t)
    if kind == "unet":
        cfg = nw.ObservabilityUnetConfig(fft_size=fft, unused=0, base_channels=8,
                                         conv_kernel=(3, 3), encoder_stages=3, head_1_outputs=3,
                                         head_2_outputs=7)
        net = ObservabilityUnet(cfg, head((64,)), head((64,), 2.0))
    elif kind == "crnn":
        cfg = nw.AudioInsightCrnnConfig(
            segment_length=100, segment_hop=50, channels_1=16, channels_2=32, channels_3=64,
            conv_kernel=(3, 3), pool_1=(50, 64), pool_2=(25, 32), pool_3=(12, 8), gru_layers=2,
            gru_hidden=128, head_1_outputs=3, head_2_outputs=7)
        net = AudioInsightCrnn(cfg, head((64,)), head((64,), 2.0))
    else:
        raise ValueError(f"unknown analysis network {kind!r}; unet or crnn")
    rng = np.random.default_rng(seed)
    spectra = np.ascontiguousarray(noise_spectra(fft, hop, frames, rng).transpose(0, 2, 1))
    net = random_analysis_net(net, spectra, rng)
    return export_analysis(net, sample_rate=sample_rate, fft_size=fft, hop_size=hop,
                           analysis_frames=frames, analysis_count=frames,
                           weights=(0.5, 0.25, 0.25), model_id=f"{kind}-random",
                           arena_sizes=arena_sizes)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(prog="python -m qelmodel.export", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out")
    ap.add_argument("--kind", choices=("dfn", "tse", "vad", "fe", "unet", "crnn", "titanet"),
                    default="dfn",
                    help="enhancement network (dfn, fe for FastEnhancer), target-speaker "
                         "enhancement (tse: dfn with speaker fusion), detector (vad), "
                         "analysis network (unet, crnn) or speaker network (titanet)")
    ap.add_argument("--preset",
                    choices=sorted(set(PRESETS) | set(VAD_PRESETS) | set(FAST_ENHANCER_PRESETS)),
                    default=None, help="size of dfn, vad and fe networks (default: full, or "
                                       "base for fe)")
    ap.add_argument("--fusion-hidden", type=int, metavar="H",
                    help="tse: speaker fusion through H hidden units (the second fusion "
                         "kind); default: the voiceprint maps directly (the first kind)")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--sample-rate", type=int,
                    help="default: 16000 for vad, fe and titanet, 48000 for the others")
    ap.add_argument("--arena-sizes", type=int, nargs=3, metavar=("LINEAR", "STACK", "HEAP"),
                    help="declared arena sizes (default: what the engine measures, when qel_sdk "
                         "is installed, else 16 MiB each)")
    args = ap.parse_args(argv)
    if args.fusion_hidden is not None and args.kind != "tse":
        ap.error("--fusion-hidden applies to --kind tse only")
    if args.preset is None:
        args.preset = "base" if args.kind == "fe" else "full"
    torch.set_num_threads(min(2, torch.get_num_threads()))
    if args.kind == "titanet":
        model = titanet_preset_model(args.seed, args.sample_rate or 16000,
                                     args.arena_sizes or DEFAULT_ARENAS)
    elif args.kind in ("unet", "crnn"):
        model = analysis_preset_model(args.kind, args.seed, args.sample_rate or 48000,
                                      args.arena_sizes or DEFAULT_ARENAS)
    elif args.kind == "vad":
        if args.preset not in VAD_PRESETS:
            ap.error(f"--preset for vad must be one of {sorted(VAD_PRESETS)}")
        model = preset_vad_model(args.preset, args.seed, args.sample_rate or 16000,
                                 args.arena_sizes or DEFAULT_ARENAS)
    elif args.kind == "tse":
        if args.preset not in PRESETS:
            ap.error(f"--preset for tse must be one of {sorted(PRESETS)}")
        if args.fusion_hidden is not None and args.fusion_hidden <= 0:
            ap.error("--fusion-hidden must be positive")
        model = preset_tse_model(args.preset, args.seed, args.sample_rate or 48000,
                                 args.arena_sizes or DEFAULT_ARENAS, args.fusion_hidden)
    elif args.kind == "fe":
        if args.preset not in FAST_ENHANCER_PRESETS:
            ap.error(f"--preset for fe must be one of {sorted(FAST_ENHANCER_PRESETS)}")
        model = preset_fast_enhancer_model(args.preset, args.seed, args.sample_rate or 16000,
                                           args.arena_sizes or DEFAULT_ARENAS)
    else:
        if args.preset not in PRESETS:
            ap.error(f"--preset for dfn must be one of {sorted(PRESETS)}")
        model = preset_model(args.preset, args.seed, args.sample_rate or 48000,
                             args.arena_sizes or DEFAULT_ARENAS)
    if args.arena_sizes is None:
        model = with_measured_arenas(model)
    n = write_model(model, args.out)
    print(f"wrote {args.out} ({model.id}, {n} bytes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
