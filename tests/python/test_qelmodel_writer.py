"""Byte-level checks of the .qelmodel writer in tools/qelmodel.

The container framing is re-derived here independently (header fields, zlib CRC-32, padding)
so that the writer and the C++ reader are checked against the same layout from two sides.
"""

import json
import os
import struct
import sys
import zlib

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))

import qelmodel as qm  # noqa: E402
from qelmodel import encoding as enc  # noqa: E402
from qelmodel import fixtures, fuzz_seeds  # noqa: E402
from qelmodel import metadata as md  # noqa: E402
from qelmodel import network as nw  # noqa: E402

MAGIC = bytes([0x5B, 0x7E, 0x2D, 0x91, 0xE4])


# --- independent framing parser (header and layout only) ------------------------------------


def read_varint(buf, pos):
    b = buf[pos]
    if b < 251:
        return b, pos + 1
    width = {0xFB: 2, 0xFC: 4, 0xFD: 8}[b]
    return int.from_bytes(buf[pos + 1:pos + 1 + width], "little"), pos + 1 + width


def frame(data):
    h = struct.unpack_from("<H", data, 0)[0]
    pos = 7
    version, pos = read_varint(data, pos)
    body_len, pos = read_varint(data, pos)
    body_crc, pos = read_varint(data, pos)
    hcrc_at = pos
    header_crc, pos = read_varint(data, pos)
    s = struct.unpack_from("<I", data, 2 + h)[0]
    sec_end = 6 + h + s
    pad = (64 - sec_end % 64) % 64
    return dict(h=h, magic=data[2:7], version=version, body_len=body_len, body_crc=body_crc,
                header_crc=header_crc, hcrc_at=hcrc_at, tail=data[pos:2 + h], s=s,
                section=data[6 + h:sec_end], pad=pad, padding=data[sec_end:sec_end + pad],
                data_at=sec_end + pad, region=data[sec_end + pad:],
                header_crc_ok=zlib.crc32(data[2:hcrc_at]) == header_crc,
                body_crc_ok=zlib.crc32(data[2 + h:]) == body_crc,
                length_ok=len(data) == 2 + h + body_len)


def enc_bytes(kind, value, region=None):
    return enc.encode_value(kind, value, region)


def ref_bytes(start, end, ndim, dims, strides):
    return b"".join(qm.encode_varint(v) for v in (start, end, ndim, *dims, *strides))


RAW = qm.RawTensorRef(0, 4, 1, (1, 1, 1, 1), (1, 1, 1, 1))
RAW_BYTES = ref_bytes(0, 4, 1, (1, 1, 1, 1), (1, 1, 1, 1))


# --- value encoding -------------------------------------------------------------------------


@pytest.mark.parametrize("value, hexstr", [
    (0, "00"),
    (250, "fa"),
    (251, "fbfb00"),
    (0xFFFF, "fbffff"),
    (65536, "fc00000100"),
    (2**32 - 1, "fcffffffff"),
    (2**32, "fd0000000001000000"),
    (2**64 - 1, "fd" + "ff" * 8),
])
def test_varint_shortest_form(value, hexstr):
    assert qm.encode_varint(value).hex() == hexstr
    assert enc_bytes(enc.USIZE, value).hex() == hexstr


@pytest.mark.parametrize("value, marker, hexstr", [
    (5, 0xFB, "fb0500"),
    (6, 0xFC, "fc06000000"),
    (250, 0xFD, "fdfa00000000000000"),
    (7, 0xFE, "fe07" + "00" * 15),
])
def test_varint_longer_than_necessary(value, marker, hexstr):
    assert qm.encode_varint(value, marker).hex() == hexstr
    assert enc_bytes(enc.U32, qm.LongVarint(value, marker)).hex() == hexstr


@pytest.mark.parametrize("value, marker", [(65536, 0xFB), (2**32, 0xFC), (1, 0x10), (-1, None)])
def test_varint_unrepresentable(value, marker):
    with pytest.raises(ValueError):
        qm.encode_varint(value, marker)


@pytest.mark.parametrize("kind, value, hexstr", [
    (enc.F32, 1.0, "0000803f"),
    (enc.F32, -2.5, "000020c0"),
    (enc.BOOL, True, "01"),
    (enc.BOOL, False, "00"),
    (enc.STRING, "ab", "026162"),
    (enc.STRING, "é", "02c3a9"),
    (enc.STRING, "x" * 251, "fbfb00" + "78" * 251),
    (enc.DURATION, qm.Duration(1, 500), "01fbf401"),
    (enc.DURATION, qm.Duration(1, 1_500_000_000), "01fc002f6859"),
    (enc.Opt(enc.F32), None, "00"),
    (enc.Opt(enc.F32), 0.5, "010000003f"),
    (enc.Opt(enc.F32), qm.RawOptionTag(2), "02"),
    (enc.ENUM, nw.Activation.Tanh, "05"),
    (enc.ENUM, nw.UpsampleConv.Transposed, "01"),
    (enc.PAIR, (3, 251), "03fbfb00"),
    (enc.Seq(enc.USIZE), [1, 2, 300], "030102fb2c01"),
    (enc.Array(enc.Opt(enc.USIZE), 3), [7], "01070000"),
])
def test_value_encoding(kind, value, hexstr):
    assert enc_bytes(kind, value).hex() == hexstr


def test_fixed_array_lengths():
    with pytest.raises(ValueError):
        enc_bytes(enc.Array(enc.Opt(enc.USIZE), 3), [1, 2, 3, 4])
    with pytest.raises(ValueError):  # a non-optional array cannot be padded
        enc_bytes(enc.Array(enc.USIZE, 3), [1, 2])


def test_wide_style_rewrites_every_integer():
    w = enc.Writer(qm.DataRegion(), "wide")
    enc.USIZE.write(w, 3)
    enc.USIZE.write(w, 2**40)
    assert bytes(w.buf).hex() == "fc03000000" + "fd0000000000010000"


# --- tensors --------------------------------------------------------------------------------


@pytest.mark.parametrize("make, ndim, dims, strides", [
    (lambda: np.arange(5, dtype=np.float32), 1, [1, 1, 1, 5], [5, 5, 5, 1]),
    (lambda: np.arange(6, dtype=np.float32).reshape(2, 3), 2, [1, 1, 2, 3], [6, 6, 3, 1]),
    (lambda: np.ones((2, 3, 4), np.float32), 3, [1, 2, 3, 4], [24, 12, 4, 1]),
    (lambda: np.ones((2, 3, 4, 5), np.float32), 4, [2, 3, 4, 5], [60, 20, 5, 1]),
    # a transposed view: the [2, 3] buffer with swapped strides
    (lambda: np.arange(6, dtype=np.float32).reshape(2, 3).T, 2, [1, 1, 3, 2], [6, 6, 1, 3]),
    (lambda: qm.Tensor.transposed(np.ones((2, 3, 4), np.float32)), 3, [1, 2, 4, 3],
     [24, 12, 1, 4]),
    (lambda: np.arange(24, dtype=np.float32).reshape(2, 3, 4).transpose(2, 0, 1), 3,
     [1, 4, 2, 3], [24, 1, 12, 4]),
])
def test_tensor_reference(make, ndim, dims, strides):
    value = make()
    region = qm.DataRegion()
    out = enc_bytes(enc.TENSOR, value, region)
    t = qm.tensors.as_tensor(value)
    n = 4 * t.buffer.size
    assert out == ref_bytes(0, n, ndim, dims, strides)
    assert region.to_bytes() == t.buffer.astype("<f4").tobytes()
    # the reader's view through dims and strides gives back the logical values
    logical = value.as_array() if isinstance(value, qm.Tensor) else value
    np.testing.assert_array_equal(t.as_array(), logical)


def test_empty_tensor_reference():
    region = qm.DataRegion()
    region.append_raw(b"\x01" * 8)
    out = enc_bytes(enc.TENSOR, np.zeros(0, np.float32), region)
    assert out == ref_bytes(64, 64, 1, [1, 1, 1, 0], [0, 0, 0, 1])


@pytest.mark.parametrize("align", [64, 4, 16])
def test_tensor_alignment(align):
    region = qm.DataRegion(align)
    w = enc.Writer(region)
    sizes = [1, 3, 17, 16, 2]
    for i, size in enumerate(sizes):
        enc.TENSOR.write(w, np.full(size, i + 1, np.float32))
    raw = region.to_bytes()
    prev_end = 0
    for ref, size in zip(region.refs, sizes):
        assert ref.start % align == 0
        assert ref.end - ref.start == 4 * size
        assert ref.start - prev_end < align
        assert raw[prev_end:ref.start] == bytes(ref.start - prev_end)  # zero gaps
        prev_end = ref.end
    assert len(raw) == prev_end


@pytest.mark.parametrize("align", [0, 2, 6])
def test_tensor_alignment_must_be_whole_elements(align):
    with pytest.raises(ValueError):
        qm.DataRegion(align)


def test_same_tensor_object_is_stored_once():
    t = qm.Tensor.standard(np.ones(4, np.float32))
    region = qm.DataRegion()
    a = enc_bytes(enc.TENSOR, t, region)
    b = enc_bytes(enc.TENSOR, t, region)
    assert a == b and len(region) == 16


@pytest.mark.parametrize("ref, fields", [
    (qm.RawTensorRef(2, 10, 1, (1, 1, 1, 2), (2, 2, 2, 1)), (2, 10, 1, 1, 1, 1, 2, 2, 2, 2, 1)),
    (qm.RawTensorRef(64, 32), (64, 32, 1, 1, 1, 1, 1, 1, 1, 1, 1)),
    (qm.RawTensorRef.for_bytes(0, 6), (0, 6, 1, 1, 1, 1, 1, 1, 1, 1, 1)),
])
def test_raw_tensor_reference_is_verbatim(ref, fields):
    region = qm.DataRegion()
    assert enc_bytes(enc.TENSOR, ref, region) == b"".join(qm.encode_varint(v) for v in fields)
    assert len(region) == 0


# --- records: edge cases from the layout --------------------------------------------------


def test_identity_is_one_byte():
    assert enc_bytes(enc.RECORD, qm.IdentityNetwork()) == b"\x01"
    assert enc_bytes(enc.RECORD, qm.IdentityMetadata()) == b"\x04"


@pytest.mark.parametrize("layers, tags", [(1, [1, 0, 0, 0]), (2, [1, 1, 0, 0]), (4, [1] * 4)])
def test_gru_params_always_four_tags(layers, tags):
    layer = nw.GruLayerParams(RAW, RAW, None, None)
    layer_bytes = 2 * RAW_BYTES + b"\x00\x00"
    out = enc_bytes(enc.RECORD, nw.GruParams([layer] * layers))
    expected = bytes([layers])
    for tag in tags:
        expected += bytes([tag]) + (layer_bytes if tag else b"")
    assert out == expected


@pytest.mark.parametrize("groups", [1, 2, 8])
def test_grouped_linear_always_eight_tags(groups):
    wb = nw.LinearParams(RAW, RAW)
    wb_bytes = RAW_BYTES + b"\x01" + RAW_BYTES
    out = enc_bytes(enc.RECORD, nw.GroupedLinearParams([wb] * groups))
    assert out == bytes([groups]) + (b"\x01" + wb_bytes) * groups + b"\x00" * (8 - groups)


def test_counts_can_differ_from_present_entries():
    out = enc_bytes(enc.RECORD, nw.GruParams([nw.GruLayerParams(RAW, RAW)], count=3))
    assert out[0] == 3 and out[1] == 1


def _dfn_payload(net):
    region = qm.DataRegion()
    out = enc_bytes(enc.RECORD, net, region)
    last = region.written[-1]
    return out, ref_bytes(last.start, last.end, last.ndim, last.dims, last.strides)


def test_dfn_without_vad_and_film_ends_with_two_absent_tags():
    net = qm.random_dfn(0)
    assert net.config.vad is None and net.config.speaker_fusion is None
    out, inv_ref = _dfn_payload(net)
    assert out[0] == 2
    assert out.endswith(b"\x00\x00" + inv_ref)
    assert out[1:].startswith(net.config.to_section_bytes())
    inv = net.params.erb_inv_fb
    assert inv_ref == ref_bytes(*_ref_of(net, inv))


def _ref_of(net, array):
    region = qm.DataRegion()
    enc_bytes(enc.RECORD, net, region)
    ref = region.written[-1]
    assert ref.dims[2:] == tuple(array.shape)
    return ref.start, ref.end, ref.ndim, ref.dims, ref.strides


def test_dfn_with_vad_and_film_carries_both_heads():
    net = qm.random_dfn(0, vad=qm.NetworkVadConfig(8, 4, (1, 3), 1, 0),
                        speaker_fusion=qm.SpeakerFusionConfig(8, 16, None))
    out, inv_ref = _dfn_payload(net)
    plain, _ = _dfn_payload(qm.random_dfn(0))
    assert not out.endswith(b"\x00\x00" + inv_ref)
    assert len(out) > len(plain)


# Field order of every record, as the layout lists it. Each field is replaced by a marker and
# the encoding must list the markers in this order (after the variant index, if any).
FIELD_ORDER = [
    (nw.LinearParams, None, ["weight", "bias"]),
    (nw.Conv2dParams, None, ["weight", "bias"]),
    (nw.BatchNorm2dParams, None, ["weight", "bias", "running_mean", "running_var"]),
    (nw.GruLayerParams, None, ["weight_ih", "weight_hh", "bias_ih", "bias_hh"]),
    (nw.GruParams, None, ["count", "layers"]),
    (nw.GroupedLinearParams, None, ["count", "groups"]),
    (nw.SqueezedGruParams, None, ["input", "gru", "output"]),
    (nw.Conv2dNormActParams, None, ["conv", "pointwise", "norm"]),
    (nw.FilmFusionParams, None, ["first", "second"]),
    (nw.EncoderParams, None, ["erb_in_conv", "erb_conv1", "erb_conv2", "erb_conv3",
                              "spec_in_conv", "spec_conv1", "spec_embed", "embed_gru"]),
    (nw.ErbDecoderParams, None, ["gru", "skip3", "up3", "skip2", "up2", "skip1", "up1",
                                 "skip0", "mask_out"]),
    (nw.DfDecoderParams, None, ["gru", "coef_conv", "coef_out"]),
    (nw.VadDecoderParams, None, ["conv0", "freq_proj", "chan_proj", "count", "convs"]),
    (nw.AttentionPoolParams, None, ["norm_weight", "norm_bias", "attention", "count", "hidden",
                                    "output"]),
    (nw.AudioInsightCrnnHeadConfig, None, ["hidden_sizes", "hidden_activation",
                                           "output_activation", "temperature"]),
    (nw.UnetBlockParams, None, ["conv1", "norm1", "conv2", "norm2"]),
    (nw.UnetEncoderStageParams, None, ["block"]),
    (nw.RnnFormerBlockParams, None, ["gru", "linear_1", "freq_linear_1", "freq_linear_2",
                                     "linear_2"]),
    (nw.DecoderLayerParams, None, ["first", "second"]),
    (nw.JasperConvBlockParams, None, ["depthwise", "pointwise", "norm"]),
    (nw.JasperResidualParams, None, ["conv", "norm"]),
    (nw.JasperBlockParams, None, ["count", "conv_blocks", "se_first", "se_second", "residual"]),
    (nw.ConvAsrEncoderParams, None, ["count", "blocks"]),
    (nw.VadConfig, None, ["unused", "vad_channels", "vad_kernel", "vad_extra_convs",
                          "vad_lookahead"]),
    (nw.SpeakerFusionConfig, None, ["feature_size", "speaker_size", "hidden_size"]),
    (nw.DeepFilterNetConfig, None, [
        "fft_size", "hop_size", "erb_bands", "df_bins", "df_order", "df_lookahead",
        "conv_lookahead", "input_kernel", "conv_kernel", "conv_channels", "separable",
        "upsample", "emb_hidden", "enc_gru_layers", "erb_gru_layers", "df_gru_layers",
        "linear_groups", "mask_activation", "df_activation", "vad", "speaker_fusion"]),
    (nw.DeepFilterNetParams, None, ["erb_fb", "encoder", "erb_decoder", "df_decoder",
                                    "vad_decoder", "film", "erb_inv_fb"]),
    (nw.DfnVadConfig, None, [
        "fft_size", "hop_size", "erb_bands", "df_bins", "window_frames", "lookahead_frames",
        "conv_lookahead", "input_kernel", "conv_kernel", "conv_channels", "separable",
        "emb_hidden", "enc_gru_layers", "linear_groups", "vad"]),
    (nw.DfnVadParams, None, ["erb_fb", "encoder", "vad_decoder"]),
    (nw.FastEnhancerConfig, None, [
        "fft_size", "channels", "stem_kernel", "stem_stride", "decoder_kernel",
        "decoder_layers", "encoder_kernel", "lookahead_frames", "encoder_layers",
        "lookahead_layers", "filter_taps", "rnnformer_blocks", "rnnformer_channels",
        "rnnformer_freq", "freq_hidden", "activation"]),
    (nw.FastEnhancerParams, None, [
        "encoder_count", "stem", "encoder_layers", "rnnformer_freq_in", "rnnformer_freq_out",
        "rnnformer_conv_in", "rnnformer_conv_out", "block_count", "rnnformer_blocks",
        "decoder_count", "output_merge", "output_upsampler", "decoder_layers"]),
    (nw.AudioInsightCrnnConfig, None, [
        "segment_length", "segment_hop", "channels_1", "channels_2", "channels_3",
        "conv_kernel", "pool_1", "pool_2", "pool_3", "gru_layers", "gru_hidden",
        "head_1_outputs", "head_2_outputs"]),
    (nw.ObservabilityUnetConfig, None, ["fft_size", "unused", "base_channels", "conv_kernel",
                                        "encoder_stages", "head_1_outputs", "head_2_outputs"]),
    (nw.AudioInsightCrnn, 0, ["config", "head_1", "head_2", "frame_encoder", "gru",
                              "head_1_params", "head_2_params"]),
    (nw.Dfn, 2, ["config", "params"]),
    (nw.DfnVad, 3, ["config", "params"]),
    (nw.FastEnhancer, 4, ["config", "params"]),
    (nw.ObservabilityUnet, 5, ["config", "head_1", "head_2", "stage_count", "encoder_stages",
                               "bottleneck", "linear", "head_1_params", "head_2_params"]),
    (nw.TitaNet, 6, ["mel_fb", "encoder", "att_conv1", "att_norm", "att_conv2", "pool_norm",
                     "projection"]),
    (md.StftConfig, None, ["sample_rate", "fft_size", "window_size", "window", "hop_size"]),
    (md.Hann, 0, ["symmetry"]),
    (md.VadConfig, None, ["sensitivity", "minimum_speech_duration", "speech_hold_duration"]),
    (md.DynamicOaConfig, None, [
        "smoothing_time", "min_speech_duration", "hold_duration", "vad_threshold_low_clip",
        "vad_threshold_max", "max_dry_wet", "routing_vad_threshold", "routing_duration"]),
    (md.AnalysisPostprocessingConfig, None, ["weight_0", "weight_1", "weight_2"]),
    (md.StreamingConfig, None, ["first", "second"]),
    (md.Enhancement, 0, ["stft", "lookahead_frames", "default_enhancement_level",
                         "enhancement_level_scale", "vad", "dynamic_oa"]),
    (md.TseEnhancement, 1, ["stft", "lookahead_frames", "voiceprint_len",
                            "default_enhancement_level", "enhancement_level_scale", "vad",
                            "dynamic_oa"]),
    (md.Vad, 2, ["stft", "lookahead_frames", "vad"]),
    (md.Analysis, 3, ["stft", "analysis_frames", "analysis_count", "postprocessing",
                      "streaming"]),
    (md.Enrollment, 5, ["stft", "enrollment_frames", "enrollment_param_b",
                        "enrollment_param_c", "enrollment_param_d"]),
    (qm.Model, None, ["id", "linear_bytes", "stack_bytes", "heap_bytes", "network",
                      "metadata"]),
]


@pytest.mark.parametrize("cls, index, names", FIELD_ORDER, ids=lambda x: getattr(x, "__name__",
                                                                                    None))
def test_record_field_order(cls, index, names):
    record = cls(**{n: qm.RawBytes(f"<{n}>".encode()) for n in names})
    expected = b"" if index is None else bytes([index])
    expected += b"".join(f"<{n}>".encode() for n in names)
    assert enc_bytes(enc.RECORD, record) == expected


def test_frame_encoder_holds_six_blocks():
    blocks = [nw.FrameEncoderBlock(qm.RawBytes(b"<c%d>" % i), qm.RawBytes(b"<n%d>" % i))
              for i in range(6)]
    out = enc_bytes(enc.RECORD, nw.FrameEncoderParams(blocks))
    assert out == b"".join(b"<c%d><n%d>" % (i, i) for i in range(6))
    with pytest.raises(ValueError):
        enc_bytes(enc.RECORD, nw.FrameEncoderParams(blocks[:5]))


STFT_16K = "fb803e" + "fb4001" + "fb4001" + "0000" + "a0"  # 16000, 320, 320, Hann periodic, 160


@pytest.mark.parametrize("meta, hexstr", [
    (qm.enhancement_metadata(qm.stft_config(16000, 320, 160)), "00" + STFT_16K + "00" + "0000" +
     "0000"),
    (qm.enhancement_metadata(qm.stft_config(16000, 320, 160), 1, 0.5, 1.0),
     "00" + STFT_16K + "01" + "010000003f" + "010000803f" + "0000"),
    (qm.tse_enhancement_metadata(qm.stft_config(16000, 320, 160), 2, 192),
     "01" + STFT_16K + "02" + "c0" + "00000000"),
    (qm.vad_metadata(qm.stft_config(16000, 320, 160), 0,
                     qm.MetadataVadConfig(0.5, qm.Duration(0, 0), qm.Duration(1, 1_500_000_000))),
     "02" + STFT_16K + "00" + "0000003f" + "0000" + "01fc002f6859"),
    (qm.analysis_metadata(qm.stft_config(16000, 320, 160), 300, 10, (1.0, 0.0, 0.0),
                          qm.StreamingConfig(5, 7)),
     "03" + STFT_16K + "fb2c01" + "0a" + "0000803f" + "00000000" + "00000000" + "010507"),
    (qm.identity_metadata(), "04"),
    (qm.enrollment_metadata(qm.stft_config(16000, 320, 160), 100, 1, 2, 3),
     "05" + STFT_16K + "64010203"),
    (qm.enhancement_metadata(qm.stft_config(48000, 4, 2, symmetry=qm.WindowSymmetry.Symmetric)),
     "00" + "fb80bb" + "04" + "04" + "0001" + "02" + "00" + "00000000"),
])
def test_metadata_bytes(meta, hexstr):
    assert enc_bytes(enc.RECORD, meta).hex() == hexstr


def test_dynamic_oa_bytes():
    cfg = md.DynamicOaConfig(qm.Duration(0, 1), qm.Duration(2, 0), qm.Duration(3, 4), 0.5, 1.0,
                             -2.5, 0.25, qm.Duration(5, 6))
    assert enc_bytes(enc.RECORD, cfg).hex() == (
        "0001" + "0200" + "0304" + "0000003f" + "0000803f" + "000020c0" + "0000803e" + "0506")


# --- the container ------------------------------------------------------------------------


COMBOS = list(qm.VALID_COMBINATIONS)


@pytest.fixture(scope="module")
def combo_models():
    return {c: qm.random_model(*c, rng=np.random.default_rng(5)) for c in COMBOS}


@pytest.mark.parametrize("combo", COMBOS, ids=lambda c: "_".join(c))
def test_container_framing(combo_models, combo):
    model = combo_models[combo]
    lay = model.layout()
    data = lay.data
    f = frame(data)
    assert f["magic"] == MAGIC and f["version"] == 6
    assert f["h"] == lay.header_length and f["tail"] == b""
    assert f["length_ok"] and f["header_crc_ok"] and f["body_crc_ok"]
    # checksums recomputed from their definitions
    assert f["header_crc"] == zlib.crc32(data[2:f["hcrc_at"]])
    assert f["body_crc"] == zlib.crc32(data[2 + f["h"]:])
    # header-checksum field in its shortest form, ending at 2 + H
    assert f["hcrc_at"] + len(qm.encode_varint(f["header_crc"])) == 2 + f["h"]
    section, region = model.section()
    assert f["section"] == section and f["s"] == len(section)
    assert f["padding"] == bytes(f["pad"]) and f["pad"] < 64
    assert f["data_at"] % 64 == 0 and f["data_at"] == lay.data_offset
    assert f["region"] == region.to_bytes()
    for ref in lay.tensors:
        assert ref.start % 64 == 0 and ref.start <= ref.end <= len(f["region"])
        assert (ref.end - ref.start) % 4 == 0
        assert ref.dims[:4 - ref.ndim] == (1,) * (4 - ref.ndim)


def test_identity_container_bytes():
    data = qm.identity_model("identity").to_bytes()
    section = b"\x08identity" + b"\x00\x00\x00" + b"\x01" + b"\x04"
    f = frame(data)
    assert f["section"] == section
    assert len(data) == 64 and f["data_at"] == 64 and f["region"] == b""
    assert data[:2] == struct.pack("<H", f["h"])
    assert data[2 + f["h"]:6 + f["h"]] == struct.pack("<I", len(section))


def test_header_tail_is_ignored_by_both_checksums():
    model = qm.identity_model()
    a = model.to_bytes(header_tail=b"abc")
    b = model.to_bytes(header_tail=b"XYZ")
    fa, fb = frame(a), frame(b)
    assert fa["tail"] == b"abc" and fb["tail"] == b"XYZ"
    assert fa["header_crc"] == fb["header_crc"] and fa["body_crc"] == fb["body_crc"]
    assert fa["h"] == frame(model.to_bytes())["h"] + 3
    assert fa["header_crc_ok"] and fa["body_crc_ok"] and fa["length_ok"]


@pytest.mark.parametrize("combo", [("enhancement", "dfn"), ("identity", "identity"),
                                   ("analysis", "observability_unet")], ids="_".join)
def test_zero_padding(combo_models, combo):
    model = combo_models[combo]
    tail = qm.header_tail_for_zero_padding(model)
    lay = model.layout(header_tail=tail)
    f = frame(lay.data)
    assert f["pad"] == 0 and lay.padding == 0
    assert (6 + f["h"] + f["s"]) % 64 == 0 and f["data_at"] == 6 + f["h"] + f["s"]
    assert f["header_crc_ok"] and f["body_crc_ok"] and f["length_ok"]


def test_header_length_fixed_point_across_varint_widths():
    # Body lengths around the 251 and 65536 varint thresholds change the header's own length.
    for n in range(0, 70000, 997):
        lay = qm.assemble(b"\x00" * (n % 300), b"\x00" * n)
        f = frame(lay.data)
        assert f["length_ok"] and f["header_crc_ok"] and f["body_crc_ok"]
        assert f["data_at"] % 64 == 0
        assert f["hcrc_at"] + len(qm.encode_varint(f["header_crc"])) + len(f["tail"]) == 2 + f["h"]


def test_wide_varints_keep_data_region():
    model = qm.random_model("enhancement", "dfn", rng=3)
    short, wide = frame(model.to_bytes()), frame(model.to_bytes(varint_style="wide"))
    assert wide["region"] == short["region"]
    assert wide["s"] > short["s"]
    assert wide["section"][0] == 0xFC  # the id length


def _check_only_magic(f):
    assert f["magic"] != MAGIC and f["header_crc_ok"] and f["body_crc_ok"] and f["length_ok"]


# Each broken form must carry exactly its defect: everything else stays consistent.
BROKEN = [
    ("bad_magic", dict(magic=b"\x5b\x7e\x2d\x91\x00"), _check_only_magic),
    ("version_5", dict(version=5),
     lambda f: f["version"] == 5 and f["header_crc_ok"] and f["body_crc_ok"]),
    ("version_7", dict(version=7), lambda f: f["version"] == 7 and f["header_crc_ok"]),
    ("bad_header_checksum", dict(header_checksum=1),
     lambda f: not f["header_crc_ok"] and f["body_crc_ok"] and f["length_ok"]),
    ("bad_body_checksum", dict(body_checksum=1),
     lambda f: f["header_crc_ok"] and not f["body_crc_ok"] and f["length_ok"]),
    ("appended_byte", dict(append=b"\x00"),
     lambda f: f["header_crc_ok"] and not f["length_ok"]),
    ("body_length", dict(body_length=3),
     lambda f: f["body_len"] == 3 and f["header_crc_ok"] and not f["length_ok"]),
]


@pytest.mark.parametrize("name, options, check", BROKEN, ids=[b[0] for b in BROKEN])
def test_broken_container_forms(name, options, check):
    model = qm.enhancement_identity_model(16000, 320, 160)
    good = frame(model.to_bytes())
    f = frame(model.to_bytes(**options))
    assert check(f) is not False
    assert f["section"] == good["section"]


def test_trailing_section_bytes_are_framed_consistently():
    model = qm.random_model("analysis", "observability_unet", rng=2)
    good = frame(model.to_bytes())
    f = frame(model.to_bytes(trailing_section_bytes=b"\x07"))
    assert f["s"] == good["s"] + 1 and f["section"] == good["section"] + b"\x07"
    assert f["header_crc_ok"] and f["body_crc_ok"] and f["length_ok"]
    assert f["data_at"] % 64 == 0 and f["region"] == good["region"]


def test_bad_option_tag_in_section():
    model = qm.enhancement_identity_model(16000, 320, 160)
    good = frame(model.to_bytes())["section"]
    model.metadata.default_enhancement_level = qm.RawOptionTag(2)
    bad = frame(model.to_bytes())["section"]
    assert len(bad) == len(good)
    diff = [i for i, (a, b) in enumerate(zip(good, bad)) if a != b]
    assert len(diff) == 1 and bad[diff[0]] == 2


# --- random-weight factories --------------------------------------------------------------


@pytest.mark.parametrize("layout, strides", [("torch", (1, 3)), ("contiguous", (5, 1))])
def test_linear_weight_is_an_in_by_out_operand(layout, strides):
    w = qm.Weights(0, layout=layout)
    lin = w.linear(3, 5)
    assert lin.weight.dims == (3, 5) and lin.weight.strides == strides
    assert lin.bias.shape == (5,)
    if layout == "torch":  # the stored buffer is the framework's [out, in] matrix
        np.testing.assert_array_equal(lin.weight.buffer.reshape(5, 3).T, lin.weight.as_array())


def test_layer_weight_shapes():
    w = qm.Weights(0)
    assert w.conv2d(4, 6, (3, 5), groups=2).weight.shape == (6, 2, 3, 5)
    assert w.conv1d(8, 8, 7, groups=8).weight.shape == (8, 1, 7)
    layer = w.gru_layer(5, 4)
    assert layer.weight_ih.dims == (5, 12) and layer.weight_hh.dims == (4, 12)
    assert layer.bias_ih.shape == (12,) and layer.bias_hh.shape == (12,)
    sep = w.conv_norm_act(4, 4, (1, 3), separable=True)
    assert sep.conv.weight.shape == (4, 1, 1, 3) and sep.pointwise.weight.shape == (4, 4, 1, 1)
    assert sep.pointwise.bias is None and sep.norm.running_var.shape == (4,)
    one = w.conv_norm_act(4, 4, (1, 1), separable=True)
    assert one.conv.weight.shape == (4, 4, 1, 1) and one.pointwise is None
    gl = w.grouped_linear(8, 4, 2)
    assert [g.weight.dims for g in gl.groups] == [(4, 2), (4, 2)]


def test_dfn_shapes_follow_config():
    net = qm.random_dfn(0)
    c, p = net.config, net.params
    bins = c.fft_size // 2 + 1
    assert p.erb_fb.shape == (bins, c.erb_bands) and p.erb_inv_fb.shape == (c.erb_bands, bins)
    enc_p = p.encoder
    assert enc_p.erb_in_conv.conv.weight.shape == (c.conv_channels, 1, *c.input_kernel)
    e4 = c.erb_bands // 4
    assert sum(g.weight.dims[0] for g in enc_p.spec_embed.groups) == c.conv_channels * c.df_bins // 2
    assert sum(g.weight.dims[1] for g in enc_p.spec_embed.groups) == c.conv_channels * e4
    assert enc_p.embed_gru.gru.layers[0].weight_ih.dims == (c.emb_hidden, 3 * c.emb_hidden)
    assert len(p.erb_decoder.gru.gru.layers) == c.erb_gru_layers
    out = p.erb_decoder.gru.output
    assert sum(g.weight.dims[1] for g in out.groups) == c.conv_channels * e4
    coef = p.df_decoder.coef_out
    assert sum(g.weight.dims[1] for g in coef.groups) == c.df_bins * 2 * c.df_order
    assert p.df_decoder.coef_conv.conv.weight.shape[0] == 2 * c.df_order


def test_fast_enhancer_shapes_follow_config():
    net = qm.random_fast_enhancer(0)
    c, p = net.config, net.params
    fp = c.freq_after_stem
    assert fp == (c.fft_size // 2) // c.stem_stride
    assert p.rnnformer_freq_in.weight.dims == (fp, c.rnnformer_freq)
    assert p.rnnformer_freq_out.weight.dims == (c.rnnformer_freq, fp)
    assert p.stem.conv.weight.shape == (c.channels, 2, 1, c.stem_kernel)
    assert p.encoder_layers[0].conv.weight.shape[2] == c.lookahead_frames + 1
    assert p.output_upsampler.conv.weight.shape[0] == 2 * c.filter_taps * c.stem_stride
    assert p.output_upsampler.norm is None
    assert len(p.encoder_layers) == c.encoder_layers
    assert len(p.decoder_layers) == c.decoder_layers
    block = p.rnnformer_blocks[0]
    assert block.gru.layers[0].bias_ih is None and block.gru.layers[0].bias_hh is None


def test_analysis_and_titanet_shapes():
    crnn = qm.random_audio_insight_crnn(0)
    c = crnn.config
    gru_in = crnn.gru.layers[0].weight_ih.dims[0]
    assert gru_in == c.channels_3 * c.pool_3[0]
    assert crnn.frame_encoder.blocks[5].conv.weight.shape[3] == c.pool_3[1]
    assert crnn.head_2_params.output.weight.dims[1] == 7
    unet = qm.random_observability_unet(0)
    u = unet.config
    assert unet.linear.weight.dims == (((u.fft_size // 2 + 1) // 2) // 2, 1)
    assert unet.bottleneck.conv1.weight.shape[:2] == (u.base_channels * 4, u.base_channels * 2)
    tn = qm.random_titanet(0, fft_size=64)
    assert tn.mel_fb.shape == (1, qm.TITANET_SMALL["mel_bands"], 33)
    blocks = tn.encoder.blocks
    assert [b.residual is not None for b in blocks] == [False, True, True, True, False]
    assert [len(b.conv_blocks) for b in blocks] == [1, 3, 3, 3, 1]
    assert blocks[0].conv_blocks[0].depthwise.weight.shape == (8, 1, 3)


def test_random_models_are_deterministic():
    a = qm.random_model("vad", "dfn_vad", rng=11).to_bytes()
    b = qm.random_model("vad", "dfn_vad", rng=11).to_bytes()
    c = qm.random_model("vad", "dfn_vad", rng=12).to_bytes()
    assert a == b and a != c


@pytest.mark.parametrize("rate, fft, hop", [(16000, 320, 160), (48000, 960, 480)])
def test_enhancement_identity_model(rate, fft, hop):
    m = qm.enhancement_identity_model(rate, fft, hop, default_enhancement_level=0.5)
    section = frame(m.to_bytes())["section"]
    meta = enc_bytes(enc.RECORD, m.metadata)
    assert section.endswith(b"\x01" + meta)  # Identity network, then the metadata
    assert meta[0] == 0 and m.metadata.stft.hop_size == hop and m.metadata.stft.fft_size == fft


# --- command-line outputs -----------------------------------------------------------------


def test_fixtures_command(tmp_path):
    assert fixtures.main([str(tmp_path)]) == 0
    manifest = json.loads((tmp_path / "manifest.json").read_text())
    files = manifest["files"]
    names = {e["file"] for e in files}
    for e in files:
        data = (tmp_path / e["file"]).read_bytes()
        assert len(data) == e["size"]
        if e["expect"] == "ok":
            f = frame(data)
            assert f["length_ok"] and f["header_crc_ok"] and f["body_crc_ok"], e["file"]
            assert f["data_at"] == e["data_offset"] and f["data_at"] % 64 == 0
            for start, end, ndim, dims, strides in e["tensors"]:
                assert 0 <= start <= end <= len(f["region"]), e["file"]
                assert len(dims) == 4 and len(strides) == 4 and 1 <= ndim <= 4
        else:
            assert e["error"] in {"UnsupportedVersion", "BadMagic", "LengthMismatch",
                                  "HeaderChecksum", "BodyChecksum", "Decode"}
            assert e["code"] in {"ModelInvalid", "ModelVersionUnsupported"}
    assert {e["metadata"] for e in files if e["expect"] == "ok"} >= {
        "Enhancement", "TseEnhancement", "Vad", "Analysis", "Identity", "Enrollment"}
    assert {e["network"] for e in files if e["expect"] == "ok"} >= {
        "AudioInsightCrnn", "Identity", "Dfn", "DfnVad", "FastEnhancer", "ObservabilityUnet",
        "TitaNet"}
    for meta_kind, net_kind in qm.VALID_COMBINATIONS:
        assert f"valid_{meta_kind}_{net_kind}.qelmodel" in names
    by_name = {e["file"]: e for e in files}
    zero = by_name["valid_zero_padding.qelmodel"]
    assert zero["padding"] == 0
    transposed = by_name["valid_transposed_tensor.qelmodel"]
    assert transposed["transposed_tensor"]["strides"] == [264, 264, 1, 33]
    first = transposed["tensors"][0]  # erb_fb is the first tensor of a Dfn payload
    assert first[2:] == [2, [1, 1, 33, 8], [264, 264, 1, 33]] and first[1] - first[0] == 33 * 32
    plain = by_name["valid_enhancement_dfn.qelmodel"]["tensors"][0]
    assert plain[2:] == [2, [1, 1, 33, 8], [264, 264, 8, 1]]
    messages = {e["message"] for e in files if e["expect"] == "error"}
    assert {fixtures.MSG_TRAILING, fixtures.MSG_OFFSETS, fixtures.MSG_LENGTH,
            fixtures.MSG_ALIGN} <= messages


def test_fixture_files_carry_their_defect(tmp_path):
    fixtures.main([str(tmp_path)])
    files = json.loads((tmp_path / "manifest.json").read_text())["files"]
    for e in files:
        if e["expect"] != "error" or e["size"] < 32:
            continue
        data = (tmp_path / e["file"]).read_bytes()
        try:
            f = frame(data)
        except (KeyError, IndexError, struct.error):
            assert e["error"] == "Decode", e["file"]
            continue
        kind = e["error"]
        if kind == "BadMagic":
            assert f["magic"] != MAGIC and f["header_crc_ok"]
        elif kind == "UnsupportedVersion":
            assert f["version"] == e["found_version"]
        elif kind == "HeaderChecksum":
            assert f["magic"] == MAGIC and not f["header_crc_ok"]
        elif kind == "BodyChecksum":
            assert f["header_crc_ok"] and f["length_ok"] and not f["body_crc_ok"]
        elif kind == "LengthMismatch":
            assert f["header_crc_ok"] and not f["length_ok"]
        elif e["message"] is not None:  # decoding failures inside a well-framed section
            assert f["header_crc_ok"] and f["body_crc_ok"] and f["length_ok"], e["file"]
    nested = {e["file"]: e for e in files}
    trailing = frame((tmp_path / "broken" / "broken_trailing_section_byte.qelmodel").read_bytes())
    assert trailing["section"].endswith(b"\x00") and nested[
        "broken/broken_trailing_section_byte.qelmodel"]["message"] == fixtures.MSG_TRAILING


def test_tensor_fixtures_reference_the_region_end(tmp_path):
    fixtures.main([str(tmp_path)])
    files = {e["file"]: e for e in json.loads((tmp_path / "manifest.json").read_text())["files"]}
    at_end = files["valid_empty_tensor_at_region_end.qelmodel"]
    assert [at_end["data_length"]] * 2 in [t[:2] for t in at_end["tensors"]]
    past = frame((tmp_path / "broken" / "broken_tensor_end_past_region.qelmodel").read_bytes())
    n = len(past["region"])
    assert ref_bytes(n, n + 4, 1, (1, 1, 1, 1), (1, 1, 1, 1)) in past["section"]


def test_fuzz_seeds_command(tmp_path):
    assert fuzz_seeds.main([str(tmp_path)]) == 0
    seeds = sorted(os.listdir(tmp_path))
    for meta_kind, net_kind in qm.VALID_COMBINATIONS:
        assert f"seed_valid_{meta_kind}_{net_kind}.qelmodel" in seeds
    assert any(s.startswith("seed_broken_") for s in seeds)
    for s in seeds:
        data = (tmp_path / s).read_bytes()
        assert len(data) <= 20000, s
        if s.startswith("seed_valid_"):
            f = frame(data)
            assert f["length_ok"] and f["header_crc_ok"] and f["body_crc_ok"]


@pytest.mark.parametrize("only, expect", [("valid", "ok"), ("broken", "error")])
def test_fixtures_command_can_split_outcomes(tmp_path, only, expect):
    assert fixtures.main([str(tmp_path), "--only", only]) == 0
    files = json.loads((tmp_path / "manifest.json").read_text())["files"]
    assert files and {e["expect"] for e in files} == {expect}
    written = {str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*.qelmodel")}
    assert written == {e["file"] for e in files}


def test_fixture_directory_holds_only_loadable_containers(tmp_path):
    # A test may load every *.qelmodel directly in the directory; broken ones live below it.
    fixtures.main([str(tmp_path)])
    files = json.loads((tmp_path / "manifest.json").read_text())["files"]
    top = {p.name for p in tmp_path.glob("*.qelmodel")}
    assert top == {e["file"] for e in files if e["expect"] == "ok"}
    assert all(e["file"].startswith("broken/") for e in files if e["expect"] == "error")


@pytest.mark.parametrize("args, meta_index", [([], 0), (["--kind", "identity"], 4)])
def test_demo_command(tmp_path, args, meta_index):
    from qelmodel import demo

    out = tmp_path / "demo.qelmodel"
    assert demo.main([str(out), *args]) == 0
    f = frame(out.read_bytes())
    assert f["length_ok"] and f["header_crc_ok"] and f["body_crc_ok"]
    id_len = f["section"][0]
    assert f["section"][1 + id_len + 3:1 + id_len + 5] == bytes([1, meta_index])
