"""Network records (field 5 of the Model record), in encoding order.

WB = weight tensor + optional bias tensor; BN = weight, bias, running mean, running variance.
`[opt X; n]` arrays are lists that are padded with absent entries up to n, so they always
carry n option tags. Counts stored in front of such arrays default to the number of present
entries (None) and may be set explicitly.
"""

from __future__ import annotations

import dataclasses
import enum
from typing import Any

from .encoding import (BOOL, ENUM, F32, PAIR, RECORD, TENSOR, USIZE, Array, CountOf, Opt,
                       Record, Variant, fld)


class Activation(enum.IntEnum):
    ReLU = 0
    LeakyReLU = 1
    GELU = 2
    Sigmoid = 3
    SiLU = 4
    Tanh = 5
    Linear = 6


class UpsampleConv(enum.IntEnum):
    PixelShuffle = 0
    Transposed = 1


# --- weight-and-bias and batch-norm records ----------------------------------------------


@dataclasses.dataclass
class _WB(Record):
    weight: Any = fld(TENSOR)
    bias: Any = fld(Opt(TENSOR), None)


@dataclasses.dataclass
class LinearParams(_WB):
    pass


@dataclasses.dataclass
class Conv1dParams(_WB):
    pass


@dataclasses.dataclass
class Conv2dParams(_WB):
    pass


@dataclasses.dataclass
class LayerNormParams(_WB):
    pass


@dataclasses.dataclass
class _BN(Record):
    weight: Any = fld(TENSOR)
    bias: Any = fld(TENSOR)
    running_mean: Any = fld(TENSOR)
    running_var: Any = fld(TENSOR)


@dataclasses.dataclass
class BatchNorm1dParams(_BN):
    pass


@dataclasses.dataclass
class BatchNorm2dParams(_BN):
    pass


# --- common sub-records -------------------------------------------------------------------


@dataclasses.dataclass
class GruLayerParams(Record):
    weight_ih: Any = fld(TENSOR)
    weight_hh: Any = fld(TENSOR)
    bias_ih: Any = fld(Opt(TENSOR), None)
    bias_hh: Any = fld(Opt(TENSOR), None)


@dataclasses.dataclass
class GruParams(Record):
    layers: Any = fld(Array(Opt(RECORD), 4), factory=list)
    count: Any = fld(CountOf("layers"), None)

    # the count precedes the layers in the encoding
    def encode(self, w):
        _encode_ordered(self, w, ("count", "layers"))


@dataclasses.dataclass
class GroupedLinearParams(Record):
    groups: Any = fld(Array(Opt(RECORD), 8), factory=list)
    count: Any = fld(CountOf("groups"), None)

    def encode(self, w):
        _encode_ordered(self, w, ("count", "groups"))


@dataclasses.dataclass
class SqueezedGruParams(Record):
    input: Any = fld(RECORD)  # GroupedLinearParams
    gru: Any = fld(RECORD)  # GruParams
    output: Any = fld(Opt(RECORD), None)  # GroupedLinearParams


@dataclasses.dataclass
class Conv2dNormActParams(Record):
    conv: Any = fld(RECORD)  # WB
    pointwise: Any = fld(Opt(RECORD), None)  # WB (weight only in use)
    norm: Any = fld(Opt(RECORD), None)  # BN


@dataclasses.dataclass
class FilmFusionParams(Record):
    first: Any = fld(RECORD)
    second: Any = fld(RECORD)


@dataclasses.dataclass
class EncoderParams(Record):
    erb_in_conv: Any = fld(RECORD)
    erb_conv1: Any = fld(RECORD)
    erb_conv2: Any = fld(RECORD)
    erb_conv3: Any = fld(RECORD)
    spec_in_conv: Any = fld(RECORD)
    spec_conv1: Any = fld(RECORD)
    spec_embed: Any = fld(RECORD)  # GroupedLinearParams
    embed_gru: Any = fld(RECORD)  # SqueezedGruParams


@dataclasses.dataclass
class ErbDecoderParams(Record):
    gru: Any = fld(RECORD)
    skip3: Any = fld(RECORD)
    up3: Any = fld(RECORD)
    skip2: Any = fld(RECORD)
    up2: Any = fld(RECORD)
    skip1: Any = fld(RECORD)
    up1: Any = fld(RECORD)
    skip0: Any = fld(RECORD)
    mask_out: Any = fld(RECORD)


@dataclasses.dataclass
class DfDecoderParams(Record):
    gru: Any = fld(RECORD)
    coef_conv: Any = fld(RECORD)
    coef_out: Any = fld(RECORD)  # GroupedLinearParams


@dataclasses.dataclass
class VadDecoderParams(Record):
    conv0: Any = fld(RECORD)  # Conv2dNormActParams
    freq_proj: Any = fld(RECORD)  # WB
    chan_proj: Any = fld(RECORD)  # WB
    convs: Any = fld(Array(Opt(RECORD), 4), factory=list)
    count: Any = fld(CountOf("convs"), None)

    def encode(self, w):
        _encode_ordered(self, w, ("conv0", "freq_proj", "chan_proj", "count", "convs"))


@dataclasses.dataclass
class AttentionPoolParams(Record):
    norm_weight: Any = fld(Opt(TENSOR), None)
    norm_bias: Any = fld(Opt(TENSOR), None)
    attention: Any = fld(RECORD, None)  # WB
    hidden: Any = fld(Array(Opt(RECORD), 3), factory=list)
    output: Any = fld(RECORD, None)  # WB
    count: Any = fld(CountOf("hidden"), None)

    def encode(self, w):
        _encode_ordered(self, w, ("norm_weight", "norm_bias", "attention", "count", "hidden",
                                  "output"))


@dataclasses.dataclass
class AudioInsightCrnnHeadConfig(Record):
    hidden_sizes: Any = fld(Array(Opt(USIZE), 3), factory=list)
    hidden_activation: Any = fld(ENUM, Activation.ReLU)
    output_activation: Any = fld(ENUM, Activation.Sigmoid)
    temperature: Any = fld(F32, 1.0)


@dataclasses.dataclass
class FrameEncoderParams(Record):
    """Six blocks, each a convolution (WB) followed by its batch normalisation (BN)."""

    blocks: Any = fld(Array(RECORD, 6), factory=list)  # FrameEncoderBlock

    def encode(self, w):
        if len(self.blocks) != 6:
            raise ValueError("FrameEncoderParams holds six blocks")
        for block in self.blocks:
            block.encode(w)


@dataclasses.dataclass
class FrameEncoderBlock(Record):
    conv: Any = fld(RECORD)
    norm: Any = fld(RECORD)


@dataclasses.dataclass
class UnetBlockParams(Record):
    conv1: Any = fld(RECORD)
    norm1: Any = fld(RECORD)
    conv2: Any = fld(RECORD)
    norm2: Any = fld(RECORD)


@dataclasses.dataclass
class UnetEncoderStageParams(Record):
    block: Any = fld(RECORD)


@dataclasses.dataclass
class RnnFormerBlockParams(Record):
    gru: Any = fld(RECORD)  # GruParams, one layer without biases
    linear_1: Any = fld(RECORD)  # P -> P
    freq_linear_1: Any = fld(RECORD)  # F_r -> F_h
    freq_linear_2: Any = fld(RECORD)  # F_h -> F_r
    linear_2: Any = fld(RECORD)  # P -> P


@dataclasses.dataclass
class DecoderLayerParams(Record):
    first: Any = fld(RECORD)  # 2C -> C, 1x1
    second: Any = fld(RECORD)  # C -> C, (1, k_d)


@dataclasses.dataclass
class JasperConvBlockParams(Record):
    depthwise: Any = fld(RECORD)  # Conv1dParams
    pointwise: Any = fld(RECORD)  # Conv1dParams
    norm: Any = fld(RECORD)  # BatchNorm1dParams


@dataclasses.dataclass
class JasperResidualParams(Record):
    conv: Any = fld(RECORD)
    norm: Any = fld(RECORD)


@dataclasses.dataclass
class JasperBlockParams(Record):
    conv_blocks: Any = fld(Array(Opt(RECORD), 3), factory=list)
    se_first: Any = fld(RECORD, None)  # LinearParams out -> out / 8
    se_second: Any = fld(RECORD, None)  # LinearParams out / 8 -> out
    residual: Any = fld(Opt(RECORD), None)
    count: Any = fld(CountOf("conv_blocks"), None)

    def encode(self, w):
        _encode_ordered(self, w, ("count", "conv_blocks", "se_first", "se_second", "residual"))


@dataclasses.dataclass
class ConvAsrEncoderParams(Record):
    blocks: Any = fld(Array(Opt(RECORD), 5), factory=list)
    count: Any = fld(CountOf("blocks"), None)

    def encode(self, w):
        _encode_ordered(self, w, ("count", "blocks"))


# --- small configurations -----------------------------------------------------------------


@dataclasses.dataclass
class VadConfig(Record):
    """VAD head of `Dfn` / `DfnVad` (not the metadata's detector defaults)."""

    unused: Any = fld(USIZE, 0)
    vad_channels: Any = fld(USIZE, 4)
    vad_kernel: Any = fld(PAIR, (1, 3))
    vad_extra_convs: Any = fld(USIZE, 0)
    vad_lookahead: Any = fld(USIZE, 0)


@dataclasses.dataclass
class SpeakerFusionConfig(Record):
    feature_size: Any = fld(USIZE, 0)  # D
    speaker_size: Any = fld(USIZE, 0)  # S
    hidden_size: Any = fld(Opt(USIZE), None)  # present: the second fusion kind


# --- variant payloads ---------------------------------------------------------------------


@dataclasses.dataclass
class DeepFilterNetConfig(Record):
    fft_size: Any = fld(USIZE)
    hop_size: Any = fld(USIZE)
    erb_bands: Any = fld(USIZE)
    df_bins: Any = fld(USIZE)
    df_order: Any = fld(USIZE)
    df_lookahead: Any = fld(USIZE)
    conv_lookahead: Any = fld(USIZE)
    input_kernel: Any = fld(PAIR)
    conv_kernel: Any = fld(PAIR)
    conv_channels: Any = fld(USIZE)
    separable: Any = fld(BOOL)
    upsample: Any = fld(ENUM, UpsampleConv.PixelShuffle)
    emb_hidden: Any = fld(USIZE, 0)
    enc_gru_layers: Any = fld(USIZE, 1)
    erb_gru_layers: Any = fld(USIZE, 1)
    df_gru_layers: Any = fld(USIZE, 1)
    linear_groups: Any = fld(USIZE, 1)
    mask_activation: Any = fld(Opt(ENUM), None)
    df_activation: Any = fld(Opt(ENUM), None)
    vad: Any = fld(Opt(RECORD), None)  # network VadConfig
    speaker_fusion: Any = fld(Opt(RECORD), None)


@dataclasses.dataclass
class DeepFilterNetParams(Record):
    erb_fb: Any = fld(TENSOR)  # [F, E]
    encoder: Any = fld(RECORD)
    erb_decoder: Any = fld(RECORD)
    df_decoder: Any = fld(RECORD)
    vad_decoder: Any = fld(Opt(RECORD), None)
    film: Any = fld(Opt(RECORD), None)
    erb_inv_fb: Any = fld(TENSOR, None)  # [E, F]


@dataclasses.dataclass
class DfnVadConfig(Record):
    fft_size: Any = fld(USIZE)
    hop_size: Any = fld(USIZE)
    erb_bands: Any = fld(USIZE)
    df_bins: Any = fld(USIZE)
    window_frames: Any = fld(USIZE)
    lookahead_frames: Any = fld(USIZE)
    conv_lookahead: Any = fld(USIZE)
    input_kernel: Any = fld(PAIR)
    conv_kernel: Any = fld(PAIR)
    conv_channels: Any = fld(USIZE)
    separable: Any = fld(BOOL)
    emb_hidden: Any = fld(USIZE)
    enc_gru_layers: Any = fld(USIZE)
    linear_groups: Any = fld(USIZE)
    vad: Any = fld(RECORD, factory=VadConfig)


@dataclasses.dataclass
class DfnVadParams(Record):
    erb_fb: Any = fld(TENSOR)
    encoder: Any = fld(RECORD)
    vad_decoder: Any = fld(RECORD)


@dataclasses.dataclass
class FastEnhancerConfig(Record):
    """The fifteen configuration values, then the activation of all blocks."""

    fft_size: Any = fld(USIZE)
    channels: Any = fld(USIZE)  # C
    stem_kernel: Any = fld(USIZE)  # k_s
    stem_stride: Any = fld(USIZE)  # s
    decoder_kernel: Any = fld(USIZE)  # k_d
    decoder_layers: Any = fld(USIZE)  # N_d
    encoder_kernel: Any = fld(USIZE)  # k_e
    lookahead_frames: Any = fld(USIZE)  # M
    encoder_layers: Any = fld(USIZE)  # N
    lookahead_layers: Any = fld(USIZE)  # N_la
    filter_taps: Any = fld(USIZE)  # W
    rnnformer_blocks: Any = fld(USIZE)  # N_r
    rnnformer_channels: Any = fld(USIZE)  # P
    rnnformer_freq: Any = fld(USIZE)  # F_r
    freq_hidden: Any = fld(USIZE)  # F_h
    activation: Any = fld(ENUM, Activation.ReLU)

    @property
    def freq_after_stem(self) -> int:
        """F' = (fft_size / 2) / s."""
        return (int(self.fft_size) // 2) // int(self.stem_stride)


@dataclasses.dataclass
class FastEnhancerParams(Record):
    stem: Any = fld(RECORD)
    encoder_layers: Any = fld(Array(Opt(RECORD), 8), factory=list)
    rnnformer_freq_in: Any = fld(RECORD, None)  # WB, F' -> F_r
    rnnformer_freq_out: Any = fld(RECORD, None)  # WB, F_r -> F'
    rnnformer_conv_in: Any = fld(RECORD, None)  # Conv2dNormActParams, C -> P
    rnnformer_conv_out: Any = fld(RECORD, None)  # Conv2dNormActParams, P -> C
    rnnformer_blocks: Any = fld(Array(Opt(RECORD), 8), factory=list)
    output_merge: Any = fld(RECORD, None)  # 2C -> C
    output_upsampler: Any = fld(RECORD, None)  # pixel shuffle, C -> 2W
    decoder_layers: Any = fld(Array(Opt(RECORD), 8), factory=list)
    encoder_count: Any = fld(CountOf("encoder_layers"), None)
    block_count: Any = fld(CountOf("rnnformer_blocks"), None)
    decoder_count: Any = fld(CountOf("decoder_layers"), None)

    def encode(self, w):
        _encode_ordered(self, w, (
            "encoder_count", "stem", "encoder_layers", "rnnformer_freq_in", "rnnformer_freq_out",
            "rnnformer_conv_in", "rnnformer_conv_out", "block_count", "rnnformer_blocks",
            "decoder_count", "output_merge", "output_upsampler", "decoder_layers"))


@dataclasses.dataclass
class AudioInsightCrnnConfig(Record):
    segment_length: Any = fld(USIZE)
    segment_hop: Any = fld(USIZE)
    channels_1: Any = fld(USIZE)
    channels_2: Any = fld(USIZE)
    channels_3: Any = fld(USIZE)
    conv_kernel: Any = fld(PAIR)
    pool_1: Any = fld(PAIR)
    pool_2: Any = fld(PAIR)
    pool_3: Any = fld(PAIR)
    gru_layers: Any = fld(USIZE)
    gru_hidden: Any = fld(USIZE)
    head_1_outputs: Any = fld(USIZE, 3)
    head_2_outputs: Any = fld(USIZE, 7)


@dataclasses.dataclass
class ObservabilityUnetConfig(Record):
    fft_size: Any = fld(USIZE)
    unused: Any = fld(USIZE, 0)
    base_channels: Any = fld(USIZE, 4)
    conv_kernel: Any = fld(PAIR, (3, 3))
    encoder_stages: Any = fld(USIZE, 3)
    head_1_outputs: Any = fld(USIZE, 3)
    head_2_outputs: Any = fld(USIZE, 7)


# --- ModelNetwork variants ----------------------------------------------------------------


@dataclasses.dataclass
class AudioInsightCrnn(Variant):
    INDEX = 0
    config: Any = fld(RECORD)
    head_1: Any = fld(RECORD)  # AudioInsightCrnnHeadConfig
    head_2: Any = fld(RECORD)
    frame_encoder: Any = fld(RECORD)
    gru: Any = fld(RECORD)
    head_1_params: Any = fld(RECORD)  # AttentionPoolParams
    head_2_params: Any = fld(RECORD)


@dataclasses.dataclass
class Identity(Variant):
    INDEX = 1


@dataclasses.dataclass
class Dfn(Variant):
    INDEX = 2
    config: Any = fld(RECORD)  # DeepFilterNetConfig
    params: Any = fld(RECORD)  # DeepFilterNetParams


@dataclasses.dataclass
class DfnVad(Variant):
    INDEX = 3
    config: Any = fld(RECORD)  # DfnVadConfig
    params: Any = fld(RECORD)  # DfnVadParams


@dataclasses.dataclass
class FastEnhancer(Variant):
    INDEX = 4
    config: Any = fld(RECORD)  # FastEnhancerConfig (with the activation)
    params: Any = fld(RECORD)  # FastEnhancerParams


@dataclasses.dataclass
class ObservabilityUnet(Variant):
    INDEX = 5
    config: Any = fld(RECORD)
    head_1: Any = fld(RECORD)
    head_2: Any = fld(RECORD)
    encoder_stages: Any = fld(Array(Opt(RECORD), 3), factory=list)
    bottleneck: Any = fld(RECORD, None)  # UnetBlockParams
    linear: Any = fld(RECORD, None)  # WB
    head_1_params: Any = fld(RECORD, None)
    head_2_params: Any = fld(RECORD, None)
    stage_count: Any = fld(CountOf("encoder_stages"), None)  # not used by the network

    def encode(self, w):
        w.varint(self.INDEX)
        _encode_ordered(self, w, ("config", "head_1", "head_2", "stage_count", "encoder_stages",
                                  "bottleneck", "linear", "head_1_params", "head_2_params"))


@dataclasses.dataclass
class TitaNet(Variant):
    INDEX = 6
    mel_fb: Any = fld(TENSOR)  # [1, M, F]
    encoder: Any = fld(RECORD)  # ConvAsrEncoderParams
    att_conv1: Any = fld(RECORD)  # Conv1dParams 3C -> A
    att_norm: Any = fld(RECORD)  # BatchNorm1dParams A
    att_conv2: Any = fld(RECORD)  # Conv1dParams A -> C
    pool_norm: Any = fld(RECORD)  # BatchNorm1dParams 2C
    projection: Any = fld(RECORD)  # Conv1dParams 2C -> E


NETWORK_KINDS = {
    "audio_insight_crnn": AudioInsightCrnn,
    "identity": Identity,
    "dfn": Dfn,
    "dfn_vad": DfnVad,
    "fast_enhancer": FastEnhancer,
    "observability_unet": ObservabilityUnet,
    "titanet": TitaNet,
}


def _encode_ordered(record, w, names) -> None:
    """Encode the named fields in the given order (records whose counts precede arrays keep
    the count as a trailing, defaulted dataclass field)."""
    kinds = {f.name: f.metadata["kind"] for f in dataclasses.fields(record)}
    if set(names) != set(kinds):
        raise AssertionError(f"{type(record).__name__}: field order misses "
                             f"{set(kinds) ^ set(names)}")
    for name in names:
        kind = kinds[name]
        value = getattr(record, name)
        if isinstance(kind, CountOf) and value is None:
            value = sum(1 for x in getattr(record, kind.array_field) if x is not None)
        if value is None and not isinstance(kind, Opt) and kind is not None:
            raise ValueError(f"{type(record).__name__}.{name} is required")
        kind.write(w, value)
