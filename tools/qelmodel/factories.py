"""Random-weight records for every network kind, metadata for every model kind, and ready
models (identity and enhancement-with-identity-network).

Weight orientation follows how the layers use each tensor:
- convolution weights are stored standard: Conv2d [out, in/groups, kh, kw], Conv1d
  [out, in/groups, k];
- Linear weights are used as an (in × out) operand and GRU weights as (in × 3H) and (H × 3H).
  With the default `layout="torch"` the framework-native buffer ([out, in], [3H, in]) is stored
  and referenced as its transposed view (dims [in, out], strides [1, in]), so the same numbers
  can be loaded into PyTorch unchanged; `layout="contiguous"` stores [in, out] directly.
- batch-norm and bias tensors are 1-D.
"""

from __future__ import annotations

import math
from typing import Sequence

import numpy as np

from . import metadata as md
from . import network as nw
from .container import Model
from .encoding import Duration
from .tensors import Tensor

LAYOUTS = ("torch", "contiguous")


class Weights:
    """Small random float32 tensors from one numpy Generator."""

    def __init__(self, rng: np.random.Generator | int | None = None, scale: float = 0.1,
                 layout: str = "torch", bias: bool = True):
        if layout not in LAYOUTS:
            raise ValueError(f"layout must be one of {LAYOUTS}")
        self.rng = rng if isinstance(rng, np.random.Generator) else np.random.default_rng(rng)
        self.scale = scale
        self.layout = layout
        self.bias = bias  # default for layers whose framework default has a bias

    def normal(self, *shape: int, scale: float | None = None) -> np.ndarray:
        s = self.scale if scale is None else scale
        return (self.rng.standard_normal(shape) * s).astype(np.float32)

    def uniform(self, lo: float, hi: float, *shape: int) -> np.ndarray:
        return self.rng.uniform(lo, hi, shape).astype(np.float32)

    def _matrix(self, rows_out: int, cols_in: int) -> Tensor:
        """A weight used as an (in × out) operand, from an [out, in] framework buffer."""
        w = self.normal(rows_out, cols_in, scale=self.scale / math.sqrt(max(cols_in, 1)) * 3)
        if self.layout == "torch":
            return Tensor.transposed(w)
        return Tensor.standard(np.ascontiguousarray(w.T))

    # --- layer records ---------------------------------------------------------------

    def linear(self, in_features: int, out_features: int, bias: bool | None = None):
        bias = self.bias if bias is None else bias
        return nw.LinearParams(self._matrix(out_features, in_features),
                               self.normal(out_features) if bias else None)

    def conv2d(self, in_channels: int, out_channels: int, kernel: Sequence[int],
               groups: int = 1, bias: bool | None = None):
        bias = self.bias if bias is None else bias
        kh, kw = kernel
        if in_channels % groups or out_channels % groups:
            raise ValueError(f"groups {groups} must divide {in_channels} and {out_channels}")
        fan_in = in_channels // groups * kh * kw
        w = self.normal(out_channels, in_channels // groups, kh, kw,
                        scale=self.scale / math.sqrt(max(fan_in, 1)) * 3)
        return nw.Conv2dParams(w, self.normal(out_channels) if bias else None)

    def conv1d(self, in_channels: int, out_channels: int, kernel: int, groups: int = 1,
               bias: bool | None = None):
        bias = self.bias if bias is None else bias
        fan_in = in_channels // groups * kernel
        w = self.normal(out_channels, in_channels // groups, kernel,
                        scale=self.scale / math.sqrt(max(fan_in, 1)) * 3)
        return nw.Conv1dParams(w, self.normal(out_channels) if bias else None)

    def _bn(self, cls, channels: int):
        return cls(1.0 + self.normal(channels), self.normal(channels), self.normal(channels),
                   self.uniform(0.5, 1.5, channels))

    def batch_norm2d(self, channels: int):
        return self._bn(nw.BatchNorm2dParams, channels)

    def batch_norm1d(self, channels: int):
        return self._bn(nw.BatchNorm1dParams, channels)

    def gru_layer(self, input_size: int, hidden: int, bias: bool = True):
        return nw.GruLayerParams(
            self._matrix(3 * hidden, input_size), self._matrix(3 * hidden, hidden),
            self.normal(3 * hidden) if bias else None, self.normal(3 * hidden) if bias else None)

    def gru(self, input_size: int, hidden: int, layers: int, bias: bool = True):
        if not 1 <= layers <= 4:
            raise ValueError("a GRU has 1 to 4 layers")
        return nw.GruParams([self.gru_layer(input_size if i == 0 else hidden, hidden, bias)
                             for i in range(layers)])

    def grouped_linear(self, in_features: int, out_features: int, groups: int,
                       bias: bool = False):
        if not 1 <= groups <= 8 or in_features % groups or out_features % groups:
            raise ValueError(f"{groups} groups do not split {in_features} -> {out_features}")
        return nw.GroupedLinearParams(
            [self.linear(in_features // groups, out_features // groups, bias)
             for _ in range(groups)])

    def squeezed_gru(self, input_size: int, hidden: int, layers: int, groups: int,
                     output: int | None = None, gru_bias: bool = True):
        return nw.SqueezedGruParams(
            self.grouped_linear(input_size, hidden, groups),
            self.gru(hidden, hidden, layers, gru_bias),
            self.grouped_linear(hidden, output, groups) if output is not None else None)

    def conv_norm_act(self, in_channels: int, out_channels: int, kernel: Sequence[int],
                      separable: bool = False, norm: bool = True, bias: bool = False,
                      conv_out_channels: int | None = None):
        """`Conv2dNormActParams` as the block builds it: with separable set and a kernel
        larger than 1×1, a grouped convolution (gcd(in, out) groups) plus a bias-free pointwise
        1×1 convolution. `conv_out_channels` is the main convolution's channel count when it
        differs from `out_channels` (pixel shuffle: out × r)."""
        conv_out = out_channels if conv_out_channels is None else conv_out_channels
        groups = math.gcd(in_channels, out_channels) if separable else 1
        grouped = groups > 1 and tuple(kernel) != (1, 1)
        conv = self.conv2d(in_channels, conv_out, kernel, groups if grouped else 1, bias)
        pointwise = (nw.Conv2dParams(self.conv2d(conv_out, conv_out, (1, 1), 1, False).weight)
                     if grouped else None)
        return nw.Conv2dNormActParams(conv, pointwise, self.batch_norm2d(conv_out) if norm
                                      else None)

    def attention_pool(self, features: int, head: nw.AudioInsightCrnnHeadConfig,
                       outputs: int, layer_norm: bool = True):
        hidden = []
        prev = features
        for size in head.hidden_sizes:
            if size is None:
                break
            hidden.append(self.linear(prev, int(size)))
            prev = int(size)
        return nw.AttentionPoolParams(
            norm_weight=1.0 + self.normal(features) if layer_norm else None,
            norm_bias=self.normal(features) if layer_norm else None,
            attention=self.linear(features, 1),
            hidden=hidden,
            output=self.linear(prev, outputs))


def _weights(rng, layout="torch") -> Weights:
    return rng if isinstance(rng, Weights) else Weights(rng, layout=layout)


# --- filterbanks ---------------------------------------------------------------------------


def erb_filterbanks(bins: int, bands: int) -> tuple[np.ndarray, np.ndarray]:
    """Rectangular band assignment: forward [F, E] normalised by band width, inverse [E, F]."""
    if bands > bins:
        raise ValueError("more bands than bins")
    fb = np.zeros((bins, bands), np.float32)
    for band, idx in enumerate(np.array_split(np.arange(bins), bands)):
        fb[idx, band] = 1.0 / len(idx)
    inv = (fb > 0).astype(np.float32).T.copy()
    return fb, inv


def mel_filterbank(rng: np.random.Generator, bands: int, bins: int) -> np.ndarray:
    """[1, M, F] non-negative random filterbank."""
    return rng.uniform(0.0, 1.0, (1, bands, bins)).astype(np.float32)


# --- DeepFilterNet -------------------------------------------------------------------------


def _dfn_encoder(w: Weights, *, erb_bands, df_bins, input_kernel, conv_kernel, channels,
                 separable, emb_hidden, enc_gru_layers, groups):
    c, e4 = channels, erb_bands // 4
    block = lambda i, o, k: w.conv_norm_act(i, o, k, separable)  # noqa: E731
    return nw.EncoderParams(
        erb_in_conv=block(1, c, input_kernel),
        erb_conv1=block(c, c, conv_kernel),
        erb_conv2=block(c, c, conv_kernel),
        erb_conv3=block(c, c, conv_kernel),
        spec_in_conv=block(2, c, input_kernel),
        spec_conv1=block(c, c, conv_kernel),
        spec_embed=w.grouped_linear(c * (df_bins // 2), c * e4, groups),
        embed_gru=w.squeezed_gru(2 * c * e4, emb_hidden, enc_gru_layers, groups))


def _vad_decoder(w: Weights, vad: nw.VadConfig, emb_hidden: int, extra_entries: int = 0):
    cv, k = int(vad.vad_channels), tuple(vad.vad_kernel)
    n = int(vad.vad_extra_convs) + extra_entries
    if n > 4:
        raise ValueError("at most four extra VAD convolutions")
    return nw.VadDecoderParams(
        conv0=w.conv_norm_act(1, cv, k, separable=False),
        freq_proj=w.linear(emb_hidden, 1),
        chan_proj=w.linear(cv, 1),
        convs=[w.conv_norm_act(cv, cv, k, separable=False) for _ in range(n)])


def dfn_config(**overrides) -> nw.DeepFilterNetConfig:
    """A small, self-consistent configuration (fft 64, 8 ERB bands, 8 deep-filter bins)."""
    cfg = dict(fft_size=64, hop_size=32, erb_bands=8, df_bins=8, df_order=5, df_lookahead=2,
               conv_lookahead=2, input_kernel=(3, 3), conv_kernel=(1, 3), conv_channels=4,
               separable=True, upsample=nw.UpsampleConv.PixelShuffle, emb_hidden=8,
               enc_gru_layers=1, erb_gru_layers=2, df_gru_layers=2, linear_groups=2,
               mask_activation=None, df_activation=None, vad=None, speaker_fusion=None)
    cfg.update(overrides)
    return nw.DeepFilterNetConfig(**cfg)


def random_dfn(rng=None, config: nw.DeepFilterNetConfig | None = None, *,
               with_vad_params: bool | None = None, with_film_params: bool | None = None,
               layout: str = "torch", **overrides) -> nw.Dfn:
    """A `Dfn` network. The VAD decoder and FiLM parameters are present exactly when the
    configuration asks for them unless `with_vad_params` / `with_film_params` say otherwise."""
    w = _weights(rng, layout)
    cfg = config or dfn_config(**overrides)
    fft, e = int(cfg.fft_size), int(cfg.erb_bands)
    bins = fft // 2 + 1
    c, h, g = int(cfg.conv_channels), int(cfg.emb_hidden), int(cfg.linear_groups)
    order, dfb = int(cfg.df_order), int(cfg.df_bins)
    if e % 4 or dfb % 2:
        raise ValueError("erb_bands must be a multiple of 4 and df_bins even")
    ck, sep = tuple(cfg.conv_kernel), bool(cfg.separable)
    encoder = _dfn_encoder(w, erb_bands=e, df_bins=dfb, input_kernel=tuple(cfg.input_kernel),
                           conv_kernel=ck, channels=c, separable=sep, emb_hidden=h,
                           enc_gru_layers=int(cfg.enc_gru_layers), groups=g)
    skip = lambda: w.conv_norm_act(c, c, (1, 1), sep)  # noqa: E731
    shuffle = lambda: w.conv_norm_act(c, c, ck, sep, conv_out_channels=2 * c)  # noqa: E731
    erb_decoder = nw.ErbDecoderParams(
        gru=w.squeezed_gru(h, h, int(cfg.erb_gru_layers), g, output=c * (e // 4)),
        skip3=skip(), up3=w.conv_norm_act(c, c, ck, sep),
        skip2=skip(), up2=shuffle(),
        skip1=skip(), up1=shuffle(),
        skip0=skip(), mask_out=w.conv_norm_act(c, 1, ck, sep))
    df_decoder = nw.DfDecoderParams(
        gru=w.squeezed_gru(h, h, int(cfg.df_gru_layers), g),
        coef_conv=w.conv_norm_act(c, 2 * order, (1, 1), sep),
        coef_out=w.grouped_linear(h, dfb * 2 * order, g))
    if with_vad_params is None:
        with_vad_params = cfg.vad is not None
    if with_film_params is None:
        with_film_params = cfg.speaker_fusion is not None
    vad_cfg = cfg.vad if cfg.vad is not None else nw.VadConfig()
    film = None
    if with_film_params:
        sf = cfg.speaker_fusion or nw.SpeakerFusionConfig(h, 16, None)
        s = int(sf.speaker_size)
        mid = s if sf.hidden_size is None else int(sf.hidden_size)
        film = nw.FilmFusionParams(w.linear(s, mid), w.linear(mid, 2 * int(sf.feature_size)))
    fb, inv = erb_filterbanks(bins, e)
    params = nw.DeepFilterNetParams(
        erb_fb=fb, encoder=encoder, erb_decoder=erb_decoder, df_decoder=df_decoder,
        vad_decoder=_vad_decoder(w, vad_cfg, h) if with_vad_params else None,
        film=film, erb_inv_fb=inv)
    return nw.Dfn(cfg, params)


def dfn_vad_config(**overrides) -> nw.DfnVadConfig:
    cfg = dict(fft_size=64, hop_size=32, erb_bands=8, df_bins=8, window_frames=3,
               lookahead_frames=0, conv_lookahead=0, input_kernel=(3, 3), conv_kernel=(1, 3),
               conv_channels=4, separable=True, emb_hidden=8, enc_gru_layers=1,
               linear_groups=2, vad=nw.VadConfig(8, 4, (1, 3), 1, 0))
    cfg.update(overrides)
    return nw.DfnVadConfig(**cfg)


def random_dfn_vad(rng=None, config: nw.DfnVadConfig | None = None, layout: str = "torch",
                   **overrides) -> nw.DfnVad:
    w = _weights(rng, layout)
    cfg = config or dfn_vad_config(**overrides)
    e, h = int(cfg.erb_bands), int(cfg.emb_hidden)
    bins = int(cfg.fft_size) // 2 + 1
    encoder = _dfn_encoder(w, erb_bands=e, df_bins=int(cfg.df_bins),
                           input_kernel=tuple(cfg.input_kernel),
                           conv_kernel=tuple(cfg.conv_kernel), channels=int(cfg.conv_channels),
                           separable=bool(cfg.separable), emb_hidden=h,
                           enc_gru_layers=int(cfg.enc_gru_layers),
                           groups=int(cfg.linear_groups))
    fb, _ = erb_filterbanks(bins, e)
    return nw.DfnVad(cfg, nw.DfnVadParams(fb, encoder, _vad_decoder(w, cfg.vad, h)))


# --- FastEnhancer --------------------------------------------------------------------------


def fast_enhancer_config(**overrides) -> nw.FastEnhancerConfig:
    """fft 64: F − 1 = 32 bins, stride 4 → F' = 8."""
    cfg = dict(fft_size=64, channels=4, stem_kernel=4, stem_stride=4, decoder_kernel=3,
               decoder_layers=2, encoder_kernel=3, lookahead_frames=1, encoder_layers=2,
               lookahead_layers=1, filter_taps=3, rnnformer_blocks=2, rnnformer_channels=4,
               rnnformer_freq=4, freq_hidden=8, activation=nw.Activation.SiLU)
    cfg.update(overrides)
    return nw.FastEnhancerConfig(**cfg)


def random_fast_enhancer(rng=None, config: nw.FastEnhancerConfig | None = None, *,
                         extra_entries: bool = False, layout: str = "torch",
                         **overrides) -> nw.FastEnhancer:
    """A `FastEnhancer`; `extra_entries` adds one present entry beyond each configured count
    (decoded and ignored by the network)."""
    w = _weights(rng, layout)
    cfg = config or fast_enhancer_config(**overrides)
    c, m = int(cfg.channels), int(cfg.lookahead_frames)
    ks, s, kd, ke = (int(cfg.stem_kernel), int(cfg.stem_stride), int(cfg.decoder_kernel),
                     int(cfg.encoder_kernel))
    n, nla, nd, nr = (int(cfg.encoder_layers), int(cfg.lookahead_layers),
                      int(cfg.decoder_layers), int(cfg.rnnformer_blocks))
    taps, p, fr, fh = (int(cfg.filter_taps), int(cfg.rnnformer_channels),
                       int(cfg.rnnformer_freq), int(cfg.freq_hidden))
    fp = cfg.freq_after_stem
    more = 1 if extra_entries else 0
    if max(n, nd, nr) + more > 8:
        raise ValueError("at most eight encoder layers, blocks and decoder layers")

    def block(i, o, k, norm=True, bias=False, conv_out=None):
        return w.conv_norm_act(i, o, k, separable=False, norm=norm, bias=bias,
                               conv_out_channels=conv_out)

    encoder = [block(c, c, (m + 1, ke) if i < nla else (1, ke)) for i in range(n + more)]
    blocks = [nw.RnnFormerBlockParams(
        gru=w.gru(p, p, 1, bias=False), linear_1=w.linear(p, p), freq_linear_1=w.linear(fr, fh),
        freq_linear_2=w.linear(fh, fr), linear_2=w.linear(p, p)) for _ in range(nr + more)]
    decoder = [nw.DecoderLayerParams(block(2 * c, c, (1, 1)), block(c, c, (1, kd)))
               for _ in range(nd + more)]
    params = nw.FastEnhancerParams(
        stem=block(2, c, (1, ks)),
        encoder_layers=encoder,
        rnnformer_freq_in=w.linear(fp, fr),
        rnnformer_freq_out=w.linear(fr, fp),
        rnnformer_conv_in=block(c, p, (1, 1)),
        rnnformer_conv_out=block(p, c, (1, 1)),
        rnnformer_blocks=blocks,
        output_merge=block(2 * c, c, (1, 1)),
        output_upsampler=block(c, 2 * taps, (1, ks), norm=False, bias=True,
                               conv_out=2 * taps * s),
        decoder_layers=decoder)
    return nw.FastEnhancer(cfg, params)


# --- analysis networks ---------------------------------------------------------------------


def head_config(hidden: Sequence[int] = (8,), hidden_activation=nw.Activation.ReLU,
                output_activation=nw.Activation.Sigmoid,
                temperature: float = 1.0) -> nw.AudioInsightCrnnHeadConfig:
    return nw.AudioInsightCrnnHeadConfig(list(hidden), hidden_activation, output_activation,
                                         temperature)


def audio_insight_crnn_config(**overrides) -> nw.AudioInsightCrnnConfig:
    cfg = dict(segment_length=8, segment_hop=4, channels_1=4, channels_2=4, channels_3=8,
               conv_kernel=(3, 3), pool_1=(8, 16), pool_2=(4, 8), pool_3=(2, 4), gru_layers=2,
               gru_hidden=8, head_1_outputs=3, head_2_outputs=7)
    cfg.update(overrides)
    return nw.AudioInsightCrnnConfig(**cfg)


def random_audio_insight_crnn(rng=None, config: nw.AudioInsightCrnnConfig | None = None, *,
                              head_1: nw.AudioInsightCrnnHeadConfig | None = None,
                              head_2: nw.AudioInsightCrnnHeadConfig | None = None,
                              layout: str = "torch", **overrides) -> nw.AudioInsightCrnn:
    w = _weights(rng, layout)
    cfg = config or audio_insight_crnn_config(**overrides)
    head_1 = head_1 or head_config((8,), temperature=1.0)
    head_2 = head_2 or head_config((8, 8), temperature=2.0)
    c1, c2, c3 = int(cfg.channels_1), int(cfg.channels_2), int(cfg.channels_3)
    kt, kf = cfg.conv_kernel
    p3t, p3f = cfg.pool_3
    chans = [(1, c1), (c1, c2), (c2, c3), (c3, c3), (c3, c3), (c3, c3)]
    blocks = []
    for i, (ci, co) in enumerate(chans):
        kernel = (kt, p3f) if i == 5 else (kt, kf)
        blocks.append(nw.FrameEncoderBlock(w.conv2d(ci, co, kernel), w.batch_norm2d(co)))
    d = int(cfg.gru_hidden)
    return nw.AudioInsightCrnn(
        config=cfg, head_1=head_1, head_2=head_2,
        frame_encoder=nw.FrameEncoderParams(blocks),
        gru=w.gru(c3 * int(p3t), d, int(cfg.gru_layers)),
        head_1_params=w.attention_pool(d, head_1, int(cfg.head_1_outputs)),
        head_2_params=w.attention_pool(d, head_2, int(cfg.head_2_outputs)))


def observability_unet_config(**overrides) -> nw.ObservabilityUnetConfig:
    cfg = dict(fft_size=64, unused=0, base_channels=2, conv_kernel=(3, 3), encoder_stages=2,
               head_1_outputs=3, head_2_outputs=7)
    cfg.update(overrides)
    return nw.ObservabilityUnetConfig(**cfg)


def random_observability_unet(rng=None, config: nw.ObservabilityUnetConfig | None = None, *,
                              head_1: nw.AudioInsightCrnnHeadConfig | None = None,
                              head_2: nw.AudioInsightCrnnHeadConfig | None = None,
                              extra_stages: bool = False, layout: str = "torch",
                              **overrides) -> nw.ObservabilityUnet:
    """An `ObservabilityUnet`; `extra_stages` fills the stages beyond the configured count
    (decoded and ignored)."""
    w = _weights(rng, layout)
    cfg = config or observability_unet_config(**overrides)
    head_1 = head_1 or head_config((8,))
    head_2 = head_2 or head_config((8,), output_activation=nw.Activation.Sigmoid,
                                   temperature=0.5)
    c, k = int(cfg.base_channels), tuple(cfg.conv_kernel)
    applied = min(int(cfg.encoder_stages), 3)

    def unet_block(i, o):
        return nw.UnetBlockParams(w.conv2d(i, o, k), w.batch_norm2d(o), w.conv2d(o, o, k),
                                  w.batch_norm2d(o))

    stages, prev = [], 1
    for s in range(3 if extra_stages else applied):
        out = c * 2 ** s
        stages.append(nw.UnetEncoderStageParams(unet_block(prev, out)))
        prev = out
    in_ch = 1 if applied == 0 else c * 2 ** (applied - 1)
    d = c * 2 ** applied
    width = int(cfg.fft_size) // 2 + 1
    for _ in range(applied):
        width //= 2
    return nw.ObservabilityUnet(
        config=cfg, head_1=head_1, head_2=head_2, encoder_stages=stages,
        bottleneck=unet_block(in_ch, d), linear=w.linear(width, 1),
        head_1_params=w.attention_pool(d, head_1, int(cfg.head_1_outputs)),
        head_2_params=w.attention_pool(d, head_2, int(cfg.head_2_outputs)))


# --- TitaNet -------------------------------------------------------------------------------

# The fixed table the speaker-embedding network is built from.
TITANET_FULL = dict(mel_bands=80, channels=(1024, 1024, 1024, 1024, 3072),
                    kernels=(3, 7, 11, 15, 1), sub_blocks=(1, 3, 3, 3, 1),
                    residual=(False, True, True, True, False), attention=128, embedding=192,
                    se_reduction=8)

# A small stand-in with the same structure: loads, but does not match the fixed table.
TITANET_SMALL = dict(mel_bands=8, channels=(16, 16, 16, 16, 24), kernels=(3, 7, 11, 15, 1),
                     sub_blocks=(1, 3, 3, 3, 1), residual=(False, True, True, True, False),
                     attention=8, embedding=12, se_reduction=8)


def random_titanet(rng=None, fft_size: int = 64, sizes: dict | None = None,
                   layout: str = "torch") -> nw.TitaNet:
    """A `TitaNet` with the block structure of the fixed table. `sizes=TITANET_FULL` gives the
    real layer sizes (about 90 MB of weights); the default is a small stand-in."""
    w = _weights(rng, layout)
    z = dict(TITANET_SMALL if sizes is None else sizes)
    bins = fft_size // 2 + 1
    m, red = z["mel_bands"], z["se_reduction"]
    blocks, prev = [], m
    for out, k, subs, res in zip(z["channels"], z["kernels"], z["sub_blocks"], z["residual"]):
        convs = []
        for j in range(subs):
            ch = prev if j == 0 else out
            convs.append(nw.JasperConvBlockParams(
                w.conv1d(ch, ch, k, groups=ch), w.conv1d(ch, out, 1), w.batch_norm1d(out)))
        blocks.append(nw.JasperBlockParams(
            conv_blocks=convs,
            se_first=w.linear(out, out // red),
            se_second=w.linear(out // red, out),
            residual=(nw.JasperResidualParams(w.conv1d(prev, out, 1), w.batch_norm1d(out))
                      if res else None)))
        prev = out
    c, a, e = prev, z["attention"], z["embedding"]
    return nw.TitaNet(
        mel_fb=mel_filterbank(w.rng, m, bins),
        encoder=nw.ConvAsrEncoderParams(blocks),
        att_conv1=w.conv1d(3 * c, a, 1), att_norm=w.batch_norm1d(a),
        att_conv2=w.conv1d(a, c, 1), pool_norm=w.batch_norm1d(2 * c),
        projection=w.conv1d(2 * c, e, 1))


def identity_network() -> nw.Identity:
    return nw.Identity()


# --- metadata ------------------------------------------------------------------------------


def stft_config(sample_rate: int = 48000, fft_size: int = 960, hop_size: int | None = None,
                window_size: int | None = None,
                symmetry: md.WindowSymmetry = md.WindowSymmetry.Periodic) -> md.StftConfig:
    return md.StftConfig(sample_rate, fft_size, fft_size if window_size is None else window_size,
                         md.Hann(symmetry), fft_size // 2 if hop_size is None else hop_size)


STFT_16K = dict(sample_rate=16000, fft_size=320, hop_size=160)
STFT_48K = dict(sample_rate=48000, fft_size=960, hop_size=480)


def _rng(rng) -> np.random.Generator | None:
    if rng is None or isinstance(rng, np.random.Generator):
        return rng
    if isinstance(rng, Weights):
        return rng.rng
    return np.random.default_rng(rng)


def vad_config(rng=None, sensitivity: float = 0.5, minimum_speech_ms: int = 50,
               speech_hold_ms: int = 200) -> md.VadConfig:
    r = _rng(rng)
    if r is not None:
        sensitivity = float(r.uniform(0.1, 0.9))
        minimum_speech_ms, speech_hold_ms = int(r.integers(0, 500)), int(r.integers(0, 2000))
    return md.VadConfig(sensitivity, Duration.from_millis(minimum_speech_ms),
                        Duration.from_millis(speech_hold_ms))


def dynamic_oa_config(rng=None, **overrides) -> md.DynamicOaConfig:
    cfg = md.DynamicOaConfig(**overrides)
    r = _rng(rng)
    if r is not None and not overrides:
        cfg = md.DynamicOaConfig(
            Duration.from_millis(int(r.integers(1, 500))),
            Duration.from_millis(int(r.integers(0, 500))),
            Duration.from_millis(int(r.integers(0, 2000))),
            float(r.uniform(0.0, 0.3)), float(r.uniform(0.3, 1.0)), float(r.uniform(0.5, 1.0)),
            float(r.uniform(0.2, 0.8)), Duration.from_millis(int(r.integers(0, 3000))))
    return cfg


def enhancement_metadata(stft: md.StftConfig | None = None, lookahead_frames: int = 0,
                         default_enhancement_level: float | None = None,
                         enhancement_level_scale: float | None = None,
                         vad: md.VadConfig | None = None,
                         dynamic_oa: md.DynamicOaConfig | None = None) -> md.Enhancement:
    return md.Enhancement(stft or stft_config(), lookahead_frames, default_enhancement_level,
                          enhancement_level_scale, vad, dynamic_oa)


def tse_enhancement_metadata(stft: md.StftConfig | None = None, lookahead_frames: int = 0,
                             voiceprint_len: int = 192, **optional) -> md.TseEnhancement:
    return md.TseEnhancement(stft or stft_config(), lookahead_frames, voiceprint_len,
                             optional.get("default_enhancement_level"),
                             optional.get("enhancement_level_scale"), optional.get("vad"),
                             optional.get("dynamic_oa"))


def vad_metadata(stft: md.StftConfig | None = None, lookahead_frames: int = 0,
                 vad: md.VadConfig | None = None) -> md.Vad:
    return md.Vad(stft or stft_config(**STFT_16K), lookahead_frames, vad or vad_config())


def analysis_metadata(stft: md.StftConfig | None = None, analysis_frames: int = 100,
                      analysis_count: int = 10, weights=(1.0, 0.0, 0.0),
                      streaming: md.StreamingConfig | None = None) -> md.Analysis:
    return md.Analysis(stft or stft_config(**STFT_16K), analysis_frames, analysis_count,
                       md.AnalysisPostprocessingConfig(*weights), streaming)


def identity_metadata() -> md.Identity:
    return md.Identity()


def enrollment_metadata(stft: md.StftConfig | None = None, enrollment_frames: int = 100,
                        param_b: int = 0, param_c: int = 0, param_d: int = 0) -> md.Enrollment:
    return md.Enrollment(stft or stft_config(**STFT_16K), enrollment_frames, param_b, param_c,
                         param_d)


def random_metadata(kind: str, rng=None, stft: md.StftConfig | None = None,
                    all_optional: bool = True):
    """Metadata of the named kind with every optional field present (or none), random values
    when a generator is given."""
    r = _rng(rng)
    f = (lambda lo, hi: float(r.uniform(lo, hi))) if r is not None else (lambda lo, hi: lo)
    opt = all_optional
    if kind == "enhancement":
        return enhancement_metadata(stft, 1, f(0.5, 1.0) if opt else None,
                                    f(0.8, 1.0) if opt else None, vad_config(r) if opt else None,
                                    dynamic_oa_config(r) if opt else None)
    if kind == "tse_enhancement":
        return tse_enhancement_metadata(
            stft, 2, 192, default_enhancement_level=f(0.5, 1.0) if opt else None,
            enhancement_level_scale=f(0.8, 1.0) if opt else None,
            vad=vad_config(r) if opt else None, dynamic_oa=dynamic_oa_config(r) if opt else None)
    if kind == "vad":
        return vad_metadata(stft, 0, vad_config(r))
    if kind == "analysis":
        return analysis_metadata(stft, 100, 10, (f(0.2, 0.5), f(0.2, 0.5), f(0.2, 0.5)),
                                 md.StreamingConfig(5, 7) if opt else None)
    if kind == "identity":
        return identity_metadata()
    if kind == "enrollment":
        return enrollment_metadata(stft, 100, 3, 4, 5)
    raise ValueError(f"unknown metadata kind {kind!r}")


# --- models --------------------------------------------------------------------------------

# Metadata kind -> network kinds it is used with.
VALID_COMBINATIONS = (
    ("enhancement", "dfn"),
    ("enhancement", "fast_enhancer"),
    ("enhancement", "identity"),
    ("identity", "identity"),
    ("tse_enhancement", "dfn"),
    ("vad", "dfn_vad"),
    ("analysis", "observability_unet"),
    ("analysis", "audio_insight_crnn"),
    ("enrollment", "titanet"),
)


def model(network, metadata, model_id: str = "test-model", linear_bytes: int = 1 << 16,
          stack_bytes: int = 1 << 20, heap_bytes: int = 1 << 20) -> Model:
    return Model(model_id, linear_bytes, stack_bytes, heap_bytes, network, metadata)


def identity_model(model_id: str = "identity") -> Model:
    """Identity metadata with the Identity network (framing fixed at 48 kHz, hop 480)."""
    return model(nw.Identity(), md.Identity(), model_id, 0, 0, 0)


def enhancement_identity_model(sample_rate: int = 48000, fft_size: int = 960,
                               hop_size: int | None = None, *, window_size: int | None = None,
                               symmetry: md.WindowSymmetry = md.WindowSymmetry.Periodic,
                               lookahead_frames: int = 0,
                               default_enhancement_level: float | None = None,
                               enhancement_level_scale: float | None = None,
                               vad: md.VadConfig | None = None,
                               dynamic_oa: md.DynamicOaConfig | None = None,
                               model_id: str = "enhancement-identity") -> Model:
    """Enhancement metadata with the chosen framing and the Identity network, e.g.
    (16000, 320, 160) or (48000, 960, 480)."""
    stft = stft_config(sample_rate, fft_size, hop_size, window_size, symmetry)
    meta = enhancement_metadata(stft, lookahead_frames, default_enhancement_level,
                                enhancement_level_scale, vad, dynamic_oa)
    return model(nw.Identity(), meta, model_id, 0, 0, 0)


def random_network(kind: str, rng=None, fft_size: int = 64, layout: str = "torch", **kw):
    """A network of the named kind with small random weights, sized for `fft_size`."""
    w = _weights(rng, layout)
    if kind == "dfn":
        return random_dfn(w, fft_size=fft_size, hop_size=fft_size // 2, **kw)
    if kind == "dfn_vad":
        return random_dfn_vad(w, fft_size=fft_size, hop_size=fft_size // 2, **kw)
    if kind == "fast_enhancer":
        return random_fast_enhancer(w, fft_size=fft_size, **kw)
    if kind == "observability_unet":
        return random_observability_unet(w, fft_size=fft_size, **kw)
    if kind == "audio_insight_crnn":
        return random_audio_insight_crnn(w, **kw)
    if kind == "titanet":
        return random_titanet(w, fft_size=fft_size, **kw)
    if kind == "identity":
        return nw.Identity()
    raise ValueError(f"unknown network kind {kind!r}")


def random_model(metadata_kind: str, network_kind: str, rng=None, *, sample_rate: int = 16000,
                 fft_size: int = 64, model_id: str | None = None, all_optional: bool = True,
                 layout: str = "torch", **network_kw) -> Model:
    """A structurally valid model of one metadata/network combination whose STFT matches the
    network's FFT size (hop fft/2)."""
    w = _weights(rng, layout)
    if network_kind == "identity" and metadata_kind == "identity":
        return identity_model(model_id or "identity-identity")
    if network_kind == "dfn" and metadata_kind == "tse_enhancement":
        network_kw.setdefault("speaker_fusion", nw.SpeakerFusionConfig(8, 192, None))
        network_kw.setdefault("emb_hidden", 8)
    net = random_network(network_kind, w, fft_size=fft_size, **network_kw)
    stft = stft_config(sample_rate, fft_size, fft_size // 2)
    meta = random_metadata(metadata_kind, w.rng, stft, all_optional)
    if isinstance(net, nw.Dfn) and isinstance(meta, (md.Enhancement, md.TseEnhancement)):
        meta.lookahead_frames = int(net.config.df_lookahead)
    if isinstance(net, nw.FastEnhancer) and isinstance(meta, md.Enhancement):
        meta.lookahead_frames = int(net.config.lookahead_frames)
    if isinstance(net, nw.DfnVad) and isinstance(meta, md.Vad):
        meta.lookahead_frames = int(net.config.lookahead_frames)
    return model(net, meta, model_id or f"{metadata_kind}-{network_kind}")
