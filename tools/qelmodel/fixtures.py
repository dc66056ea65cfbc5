"""Writes the container fixtures and their manifest.

    python -m qelmodel.fixtures OUTDIR [--seed N] [--only valid|broken]

OUTDIR receives one valid container per metadata/network combination and unusual but valid
containers (header tail, zero padding, long varints, transposed tensor, empty tensors, ...);
OUTDIR/broken/ receives every broken form the reader must refuse. Files are named after what
they are; OUTDIR/manifest.json lists them all (paths relative to OUTDIR):

    {"format_version": 6,
     "files": [{"file": "valid_enhancement_dfn.qelmodel", "expect": "ok",
                "id": ..., "arena": [linear, stack, heap], "metadata": "Enhancement",
                "network": "Dfn", "stft": [rate, fft, window, symmetry, hop] | null,
                "lookahead_frames": n, "data_offset": n, "data_length": n,
                "tensors": [[start, end, ndim, [dims x4], [strides x4]], ...]},
               {"file": "broken/broken_bad_magic.qelmodel", "expect": "error", "error": "BadMagic",
                "code": "ModelInvalid", "message": null}, ...]}

"message" is a substring the error must contain, or null when its text is not fixed;
"found_version" and "missing_bytes" are present where the error carries them.
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import os
import sys
from typing import Callable

import numpy as np

from . import factories as fx
from . import metadata as md
from . import network as nw
from .container import ContainerLayout, ContainerOptions, Model, header_tail_for_zero_padding
from .encoding import (VARINT_U32_MARKER, VARINT_U64_MARKER, Duration, LongVarint, RawBytes,
                       RawOptionTag, RawVariant, U64_MAX)
from .tensors import RawTensorRef, Tensor

BROKEN_DIR = "broken"

MSG_TRAILING = "Trailing bytes in model container section"
MSG_OFFSETS = "Tensor offsets outside of data region"
MSG_LENGTH = "Tensor byte length is not a multiple of element size"
MSG_ALIGN = "Tensor data is not properly aligned"
MSG_INACTIVE = "Tensor dims outside its rank must be 1"

_CODE = {
    "Unaligned": "ModelDataUnaligned",
    "UnsupportedVersion": "ModelVersionUnsupported",
}


@dataclasses.dataclass
class Fixture:
    name: str
    data: bytes
    expect: dict


def _ref_json(ref) -> list:
    return [ref.start, ref.end, ref.ndim, list(ref.dims), list(ref.strides)]


def _stft_json(meta):
    stft = md.IDENTITY_STFT if isinstance(meta, md.Identity) else getattr(meta, "stft", None)
    if stft is None or not isinstance(stft.window, md.Hann):
        return None
    return [int(stft.sample_rate), int(stft.fft_size), int(stft.window_size),
            int(stft.window.symmetry), int(stft.hop_size)]


def _lookahead(meta) -> int:
    return int(getattr(meta, "lookahead_frames", 0))


def valid(name: str, model: Model, options: ContainerOptions | None = None, note: str = "",
          **extra) -> Fixture:
    lay = model.layout(options)
    expect = {
        "expect": "ok",
        "id": model.id,
        "arena": [int(model.linear_bytes), int(model.stack_bytes), int(model.heap_bytes)],
        "metadata": type(model.metadata).__name__,
        "network": type(model.network).__name__,
        "stft": _stft_json(model.metadata),
        "lookahead_frames": _lookahead(model.metadata),
        "header_length": lay.header_length,
        "section_length": lay.section_length,
        "padding": lay.padding,
        "data_offset": lay.data_offset,
        "data_length": lay.data_length,
        "tensors": [_ref_json(r) for r in lay.tensors],
    }
    if note:
        expect["note"] = note
    expect.update(extra)
    return Fixture(name, lay.data, expect)


def broken(name: str, data: bytes, error: str, message: str | None = None, note: str = "",
           **extra) -> Fixture:
    expect = {"expect": "error", "error": error, "code": _CODE.get(error, "ModelInvalid"),
              "message": message}
    if note:
        expect["note"] = note
    expect.update(extra)
    return Fixture(name, data, expect)


def with_region_length(build: Callable[[int], Model]) -> Model:
    """Build a model whose raw references need the final data-region length: the first build
    (with a placeholder) measures it; raw references store no data, so it does not change."""
    probe = build(0)
    _, region = probe.section()
    return build(len(region))


def _small_unet_model(rng, linear_weight=None) -> Model:
    """Analysis + ObservabilityUnet; `linear_weight` replaces the linear layer's weight."""
    m = fx.random_model("analysis", "observability_unet", rng, model_id="analysis-unet")
    if linear_weight is not None:
        m.network.linear = nw.LinearParams(linear_weight, m.network.linear.bias)
    return m


def build_fixtures(seed: int = 1234) -> list[Fixture]:
    rng = np.random.default_rng(seed)
    out: list[Fixture] = []

    # --- one valid container per combination --------------------------------------------
    combos = {}
    extras = {("identity", "identity"): dict(optimal_block_size={"16000": 160, "44100": 441})}
    for meta_kind, net_kind in fx.VALID_COMBINATIONS:
        m = fx.random_model(meta_kind, net_kind, rng)
        combos[(meta_kind, net_kind)] = m
        out.append(valid(f"valid_{meta_kind}_{net_kind}.qelmodel", m,
                         **extras.get((meta_kind, net_kind), {})))

    base = combos[("enhancement", "dfn")]

    # --- unusual but valid --------------------------------------------------------------
    m = fx.random_model("enhancement", "dfn", np.random.default_rng(seed), layout="contiguous")
    fb, _ = fx.erb_filterbanks(33, 8)
    m.network.params.erb_fb = Tensor.from_array(np.ascontiguousarray(fb.T).T)
    out.append(valid("valid_transposed_tensor.qelmodel", m,
                     note="erb_fb [F, E] stored as the transposed view of an [E, F] buffer; "
                          "every other tensor standard",
                     transposed_tensor={"field": "network.params.erb_fb",
                                        "dims": [1, 1, 33, 8], "strides": [264, 264, 1, 33]}))

    ident = fx.identity_model()
    out.append(valid("valid_header_tail.qelmodel", ident,
                     ContainerOptions(header_tail=b"tail bytes ignored"),
                     note="18 bytes after the header checksum"))
    out.append(valid("valid_header_tail_changed.qelmodel", ident,
                     ContainerOptions(header_tail=b"TAIL BYTES IGNORED"),
                     note="same as valid_header_tail with different tail contents"))
    tail = header_tail_for_zero_padding(base)
    out.append(valid("valid_zero_padding.qelmodel", base, ContainerOptions(header_tail=tail),
                     note="6 + H + S is a multiple of 64: the data region follows the section"))
    out.append(valid("valid_wide_varints.qelmodel", base, ContainerOptions(varint_style="wide"),
                     note="every section integer in a longer-than-necessary form",
                     equivalent_to="valid_enhancement_dfn.qelmodel"))
    out.append(valid("valid_header_long_varints.qelmodel", ident,
                     ContainerOptions(version=LongVarint(6, VARINT_U32_MARKER),
                                      body_length=None),
                     note="format version written as FC 06 00 00 00"))
    out.append(valid("valid_identity_16k.qelmodel",
                     fx.enhancement_identity_model(16000, 320, 160),
                     note="Enhancement metadata, 16 kHz fft 320 hop 160, Identity network",
                     optimal_block_size={"16000": 160, "48000": 480}))
    out.append(valid("valid_identity_48k_defaults.qelmodel",
                     fx.enhancement_identity_model(
                         48000, 960, 480, default_enhancement_level=0.75,
                         enhancement_level_scale=0.5, dynamic_oa=fx.dynamic_oa_config()),
                     default_enhancement_level=0.75, enhancement_level_scale=0.5))
    out.append(valid("valid_enhancement_no_optionals.qelmodel",
                     fx.enhancement_identity_model(48000, 960, 480),
                     default_enhancement_level=1.0, enhancement_level_scale=1.0))
    vad_carry = fx.model(nw.Identity(), fx.vad_metadata(
        vad=md.VadConfig(0.5, Duration(1, 1_500_000_000), Duration(0, 999_999_999))),
        "duration-carry", 0, 0, 0)
    out.append(valid("valid_duration_carry.qelmodel", vad_carry,
                     note="minimum_speech_duration 1 s + 1.5e9 ns decodes as 2 s + 5e8 ns",
                     minimum_speech_duration=[2, 500_000_000]))
    out.append(valid("valid_symmetric_window.qelmodel", fx.enhancement_identity_model(
        16000, 4, 2, window_size=4, symmetry=md.WindowSymmetry.Symmetric),
        window=[0.0, 0.75, 0.75, 0.0]))
    tse = fx.model(nw.Identity(), fx.tse_enhancement_metadata(
        fx.stft_config(16000, 320, 160), lookahead_frames=2, voiceprint_len=192), "tse-meta")
    out.append(valid("valid_tse_metadata_identity_network.qelmodel", tse,
                     note="loads; no runner binds TseEnhancement to Identity"))
    upsample = fx.random_model("enhancement", "dfn", np.random.default_rng(seed),
                               upsample=nw.UpsampleConv.Transposed)
    out.append(valid("valid_dfn_upsample_transposed.qelmodel", upsample,
                     note="UpsampleConv index 1 decodes; building the network refuses it"))
    extra = fx.random_model("enhancement", "fast_enhancer", np.random.default_rng(seed),
                            extra_entries=True)
    out.append(valid("valid_fast_enhancer_extra_entries.qelmodel", extra,
                     note="one present entry beyond N, N_r and N_d: decoded and ignored"))
    dfn_vad_film = fx.random_model(
        "enhancement", "dfn", np.random.default_rng(seed),
        vad=nw.VadConfig(8, 4, (1, 3), 2, 0),
        speaker_fusion=nw.SpeakerFusionConfig(8, 16, 12))
    out.append(valid("valid_dfn_vad_head_film.qelmodel", dfn_vad_film,
                     note="Dfn with VAD head (2 extra convs) and FiLM of the second kind"))

    def empty_at(offset_fn):
        def build(region_len):
            return _small_unet_model(np.random.default_rng(seed),
                                     RawTensorRef.for_bytes(*offset_fn(region_len)))
        return with_region_length(build)

    out.append(valid("valid_empty_tensor.qelmodel", empty_at(lambda n: (64, 64)),
                     note="linear weight start = end = 64"))
    out.append(valid("valid_empty_tensor_at_region_end.qelmodel", empty_at(lambda n: (n, n)),
                     note="linear weight start = end = data-region length"))

    # --- header and framing failures ----------------------------------------------------
    small = fx.enhancement_identity_model(16000, 320, 160)
    good = small.to_bytes()
    out.append(broken("broken_empty_file.qelmodel", b"", "Decode", missing_bytes=2))
    out.append(broken("broken_one_byte.qelmodel", good[:1], "Decode", missing_bytes=1))
    out.append(broken("broken_header_length_zero.qelmodel", b"\x00\x00", "Decode",
                      missing_bytes=5))
    hl = int.from_bytes(good[:2], "little")
    out.append(broken("broken_header_length_past_end.qelmodel",
                      (hl + 200).to_bytes(2, "little") + good[2:2 + hl], "Decode",
                      missing_bytes=200))
    out.append(broken("broken_header_truncated_fields.qelmodel",
                      b"\x06\x00" + good[2:8], "Decode",
                      note="H = 6: magic and version only, the body length runs past the header"))
    out.append(broken("broken_bad_magic.qelmodel",
                      small.to_bytes(magic=bytes([0x5B, 0x7E, 0x2D, 0x91, 0xE5])), "BadMagic"))
    for v in (5, 7):
        out.append(broken(f"broken_version_{v}.qelmodel", small.to_bytes(version=v),
                          "UnsupportedVersion", found_version=v, supported_version=6))
    crc_ok = small.layout()
    hcrc = _header_crc_value(crc_ok)
    out.append(broken("broken_version_7_bad_header_checksum.qelmodel",
                      small.to_bytes(version=7, header_checksum=hcrc ^ 0x1), "UnsupportedVersion",
                      found_version=7, supported_version=6,
                      note="the version is refused before the header checksum is checked"))
    out.append(broken("broken_version_marker_253.qelmodel",
                      small.to_bytes(version=LongVarint(6, VARINT_U64_MARKER)), "Decode",
                      note="an 8-byte varint for the u32 format version"))
    out.append(broken("broken_bad_header_checksum.qelmodel",
                      small.to_bytes(header_checksum=hcrc ^ 0x80000000), "HeaderChecksum"))
    lay = small.layout()
    body = bytearray(lay.data)
    body[lay.section_offset + 1] ^= 0x01  # one flipped bit inside the id
    out.append(broken("broken_bad_body_checksum.qelmodel", bytes(body), "BodyChecksum",
                      note="one bit of the section flipped, checksums left as they were"))
    out.append(broken("broken_body_checksum_value.qelmodel",
                      small.to_bytes(body_checksum=_body_crc_value(lay) ^ 0x2), "BodyChecksum"))
    out.append(broken("broken_appended_byte.qelmodel", good + b"\x00", "LengthMismatch"))
    out.append(broken("broken_truncated_body.qelmodel", good[:len(good) - 1], "LengthMismatch"))
    out.append(broken("broken_body_length_short.qelmodel",
                      small.to_bytes(body_length=3, append=b""), "LengthMismatch",
                      note="body length field 3, true body longer"))
    long_s = small.layout(section_length=10_000)
    out.append(broken("broken_section_length_past_body.qelmodel", long_s.data, "Decode",
                      note="section length larger than the body",
                      missing_bytes=10_000 - (len(long_s.data) - long_s.body_offset - 4)))
    out.append(broken("broken_trailing_section_byte.qelmodel",
                      small.to_bytes(trailing_section_bytes=b"\x00"), "Decode", MSG_TRAILING,
                      note="one byte added to the section; lengths and checksums fixed up"))
    out.append(broken("broken_trailing_section_byte_dfn.qelmodel",
                      base.to_bytes(trailing_section_bytes=b"\x07"), "Decode", MSG_TRAILING))

    # --- malformed values ---------------------------------------------------------------
    bad_tag = fx.enhancement_identity_model(16000, 320, 160)
    bad_tag.metadata.default_enhancement_level = RawOptionTag(2)
    out.append(broken("broken_bad_option_tag.qelmodel", bad_tag.to_bytes(), "Decode",
                      note="default_enhancement_level carries option tag 2"))
    gru_tag = fx.random_model("enhancement", "dfn", np.random.default_rng(seed))
    layers = gru_tag.network.params.encoder.embed_gru.gru.layers
    gru_tag.network.params.encoder.embed_gru.gru.layers = [layers[0], RawOptionTag(2)]
    out.append(broken("broken_bad_option_tag_in_gru.qelmodel", gru_tag.to_bytes(), "Decode",
                      note="second GRU layer tag is 2"))
    out.append(broken("broken_metadata_index_6.qelmodel",
                      fx.model(nw.Identity(), RawVariant(6), "bad-meta").to_bytes(), "Decode"))
    out.append(broken("broken_network_index_7.qelmodel",
                      fx.model(RawVariant(7), md.Identity(), "bad-net").to_bytes(), "Decode"))
    win = fx.enhancement_identity_model(16000, 320, 160)
    win.metadata.stft.window = RawVariant(1, b"\x00")
    out.append(broken("broken_window_type_1.qelmodel", win.to_bytes(), "Decode"))
    sym = fx.enhancement_identity_model(16000, 320, 160)
    sym.metadata.stft.window = md.Hann(2)
    out.append(broken("broken_window_symmetry_2.qelmodel", sym.to_bytes(), "Decode"))
    act = fx.random_model("enhancement", "fast_enhancer", np.random.default_rng(seed))
    act.network.config.activation = 7
    out.append(broken("broken_activation_7.qelmodel", act.to_bytes(), "Decode"))
    ups = fx.random_model("enhancement", "dfn", np.random.default_rng(seed))
    ups.network.config.upsample = 2
    out.append(broken("broken_upsample_2.qelmodel", ups.to_bytes(), "Decode"))
    bl = fx.random_model("enhancement", "dfn", np.random.default_rng(seed))
    bl.network.config.separable = 2
    out.append(broken("broken_bool_2.qelmodel", bl.to_bytes(), "Decode",
                      note="DeepFilterNetConfig.separable byte is 2"))
    dur = fx.model(nw.Identity(), fx.vad_metadata(
        vad=md.VadConfig(0.5, Duration(U64_MAX, 1_000_000_000), Duration(0, 0))), "dur", 0, 0, 0)
    out.append(broken("broken_duration_overflow.qelmodel", dur.to_bytes(), "Decode",
                      note="u64::MAX seconds + 1e9 ns: the carry overflows"))
    for marker in (0xFE, 0xFF):
        mk = fx.enhancement_identity_model(16000, 320, 160)
        mk.metadata.lookahead_frames = RawBytes(bytes([marker]) + bytes(16))
        out.append(broken(f"broken_varint_marker_{marker}.qelmodel", mk.to_bytes(), "Decode"))
    sr = fx.enhancement_identity_model(16000, 320, 160)
    sr.metadata.stft.sample_rate = LongVarint(16000, VARINT_U64_MARKER)
    out.append(broken("broken_u32_marker_253.qelmodel", sr.to_bytes(), "Decode",
                      note="sample_rate (u32) written with the 8-byte marker"))
    utf = fx.identity_model()
    utf.id = b"bad\xff\xfeid"
    out.append(broken("broken_invalid_utf8_id.qelmodel", utf.to_bytes(), "Decode"))
    cut = fx.identity_model()
    cut.metadata = RawBytes(b"")  # section ends where the metadata should start
    out.append(broken("broken_section_ends_early.qelmodel", cut.to_bytes(), "Decode",
                      note="the section ends before the metadata"))

    # --- tensor references --------------------------------------------------------------
    def unet_with(ref_fn):
        return with_region_length(
            lambda n: _small_unet_model(np.random.default_rng(seed), ref_fn(n))).to_bytes()

    out.append(broken("broken_tensor_end_past_region.qelmodel",
                      unet_with(lambda n: RawTensorRef.for_bytes(n, n + 4)), "Decode",
                      MSG_OFFSETS))
    out.append(broken("broken_tensor_end_one_past_region.qelmodel",
                      unet_with(lambda n: RawTensorRef.for_bytes(0, n + 1)), "Decode",
                      MSG_OFFSETS))
    out.append(broken("broken_tensor_end_before_start.qelmodel",
                      unet_with(lambda n: RawTensorRef(64, 32, 1, (1, 1, 1, 8), (8, 8, 8, 1))),
                      "Decode", MSG_OFFSETS))
    out.append(broken("broken_tensor_length_not_multiple.qelmodel",
                      unet_with(lambda n: RawTensorRef(0, 6, 1, (1, 1, 1, 1), (1, 1, 1, 1))),
                      "Decode", MSG_LENGTH))
    out.append(broken("broken_tensor_unaligned_odd_length.qelmodel",
                      unet_with(lambda n: RawTensorRef(2, 8, 1, (1, 1, 1, 1), (1, 1, 1, 1))),
                      "Decode", MSG_LENGTH, note="start 2 and length 6: the length is refused "
                                                 "first"))
    out.append(broken("broken_tensor_unaligned.qelmodel",
                      unet_with(lambda n: RawTensorRef(2, 10, 1, (1, 1, 1, 2), (2, 2, 2, 1))),
                      "Decode", MSG_ALIGN))
    hidden = with_hidden_strides(fx.random_model(
        "enhancement", "dfn", np.random.default_rng(seed), erb_bands=4, df_bins=4,
        conv_channels=2, emb_hidden=4, linear_groups=1))
    out.append(broken("broken_tensor_inactive_dim_zero.qelmodel", hidden.to_bytes(), "Decode",
                      MSG_INACTIVE, note="a grouped-linear weight with leading dim 0, no bytes "
                                         "and a stride of 2^26"))
    return out


def hidden_strides_ref(dims) -> RawTensorRef:
    """An empty reference whose leading inactive dim 0 makes its element count 0 while its
    active dims and a 2^26 stride still index far outside the data."""
    rows, cols = dims
    return RawTensorRef(0, 0, 2, (0, 1, rows, cols), (rows * cols, rows * cols, 1 << 26, 1))


def with_hidden_strides(model: Model) -> Model:
    """`model` (a DeepFilterNet) with its first spectral-embedding weight replaced by
    `hidden_strides_ref`."""
    group = model.network.params.encoder.spec_embed.groups[0]
    group.weight = hidden_strides_ref(group.weight.dims)
    return model


def _header_crc_value(lay: ContainerLayout) -> int:
    from .container import crc32
    return crc32(lay.data[2:lay.header_checksum_offset])


def _body_crc_value(lay: ContainerLayout) -> int:
    from .container import crc32
    return crc32(lay.data[lay.body_offset:])


def write_fixtures(outdir: str, fixtures: list[Fixture]) -> dict:
    """Containers that must load go to OUTDIR itself, so that a test can load every
    *.qelmodel of the directory; those that must fail go to OUTDIR/broken/. Manifest paths are
    relative to OUTDIR."""
    os.makedirs(outdir, exist_ok=True)
    names = set()
    entries = []
    for fxt in fixtures:
        if fxt.name in names:
            raise AssertionError(f"duplicate fixture {fxt.name}")
        names.add(fxt.name)
        rel = fxt.name if fxt.expect["expect"] == "ok" else f"{BROKEN_DIR}/{fxt.name}"
        os.makedirs(os.path.dirname(os.path.join(outdir, rel)), exist_ok=True)
        with open(os.path.join(outdir, rel), "wb") as f:
            f.write(fxt.data)
        entries.append({"file": rel, "size": len(fxt.data), **fxt.expect})
    manifest = {"format_version": 6, "files": entries}
    with open(os.path.join(outdir, "manifest.json"), "w") as f:
        # one file per line keeps the manifest readable despite the tensor lists
        f.write('{"format_version": 6, "files": [\n')
        f.write(",\n".join(json.dumps(e) for e in entries))
        f.write("\n]}\n")
    return manifest


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(prog="python -m qelmodel.fixtures", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("outdir")
    ap.add_argument("--seed", type=int, default=1234)
    ap.add_argument("--only", choices=("valid", "broken"),
                    help="write only the containers that must load (or only those that must "
                         "fail), e.g. for a test that loads every file of a directory")
    args = ap.parse_args(argv)
    chosen = build_fixtures(args.seed)
    if args.only:
        want = "ok" if args.only == "valid" else "error"
        chosen = [f for f in chosen if f.expect["expect"] == want]
    manifest = write_fixtures(args.outdir, chosen)
    print(f"wrote {len(manifest['files'])} containers and manifest.json to {args.outdir}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
