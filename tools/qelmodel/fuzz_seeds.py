"""Writes a seed corpus for the container fuzzer.

    python -m qelmodel.fuzz_seeds OUTDIR [--seed N] [--max-size BYTES] [--sections]

With --sections each seed is the input form of the section fuzzer instead: two little-endian
bytes giving the data-region length, then the model section alone. With --dfn the seeds are
small runnable DeepFilterNet and DFN-VAD models (needs torch) in the form of the Dfn fuzzer:
three little-endian bytes giving the data-region length, then the section; with --analysis,
small runnable analysis models of both networks in the same form (for the analysis fuzzer).

Seeds are small: one valid container per metadata/network combination with tiny layer sizes,
the unusual valid forms and a handful of broken ones, so that mutations start from inputs
that reach deep into the decoder.
"""

from __future__ import annotations

import argparse
import os
import sys

import numpy as np

from . import factories as fx
from . import network as nw
from .fixtures import build_fixtures, with_hidden_strides

# Tiny layer sizes per network kind (decoding only; they need not run).
TINY = {
    "dfn": dict(erb_bands=4, df_bins=4, conv_channels=2, emb_hidden=4, linear_groups=1,
                enc_gru_layers=1, erb_gru_layers=1, df_gru_layers=1),
    "dfn_vad": dict(erb_bands=4, df_bins=4, conv_channels=2, emb_hidden=4, linear_groups=1,
                    vad=nw.VadConfig(4, 2, (1, 3), 1, 0)),
    "fast_enhancer": dict(channels=2, encoder_layers=1, decoder_layers=1, rnnformer_blocks=1,
                          rnnformer_channels=2, rnnformer_freq=2, freq_hidden=2,
                          filter_taps=2),
    "observability_unet": dict(base_channels=1, encoder_stages=1),
    "audio_insight_crnn": dict(channels_1=1, channels_2=1, channels_3=2, gru_layers=1,
                               gru_hidden=2),
    "titanet": dict(sizes=dict(fx.TITANET_SMALL, mel_bands=2, channels=(8, 8, 8, 8, 8),
                               attention=2, embedding=2)),
    "identity": {},
}

BROKEN_SEEDS = (
    "broken_bad_magic.qelmodel",
    "broken_version_7.qelmodel",
    "broken_bad_header_checksum.qelmodel",
    "broken_trailing_section_byte.qelmodel",
    "broken_bad_option_tag.qelmodel",
    "broken_tensor_end_past_region.qelmodel",
    "broken_tensor_unaligned.qelmodel",
    "broken_header_length_zero.qelmodel",
    "broken_tensor_inactive_dim_zero.qelmodel",
)


def build_seeds(seed: int = 7, max_size: int = 16384) -> dict[str, bytes]:
    rng = np.random.default_rng(seed)
    seeds: dict[str, bytes] = {}
    for meta_kind, net_kind in fx.VALID_COMBINATIONS:
        kw = dict(TINY[net_kind])
        if meta_kind == "tse_enhancement":
            kw["speaker_fusion"] = nw.SpeakerFusionConfig(4, 4, None)
        m = fx.random_model(meta_kind, net_kind, rng, fft_size=16, **kw)
        if meta_kind == "tse_enhancement":
            m.metadata.voiceprint_len = 4
        if net_kind != "identity":
            m.linear_bytes = m.stack_bytes = m.heap_bytes = 4096
        seeds[f"valid_{meta_kind}_{net_kind}"] = m.to_bytes()
    for fixture in build_fixtures(seed):
        name = fixture.name.removesuffix(".qelmodel")
        if name in seeds:
            continue
        if fixture.name in BROKEN_SEEDS or (fixture.expect["expect"] == "ok"
                                            and len(fixture.data) <= max_size):
            seeds[name] = fixture.data
    return seeds


def section_seed(container: bytes) -> bytes | None:
    """The section fuzzer's form of a valid container, or None when it does not fit."""
    h = int.from_bytes(container[0:2], "little")
    s = int.from_bytes(container[2 + h:6 + h], "little")
    end = 6 + h + s
    pad = (64 - end % 64) % 64
    region = len(container) - end - pad
    if region < 0 or region >= 4096:
        return None
    return region.to_bytes(2, "little") + container[6 + h:end]


def dfn_seeds() -> dict[str, bytes]:
    """Small runnable DeepFilterNet models covering the optional heads, then the FastEnhancer and
    detector ones, in the runnable-network fuzzer's form."""
    from .export import export_dfn, full_config
    from .reference.dfn import random_dfn

    small = dict(fft_size=64, hop_size=32, erb_bands=8, df_bins=8, conv_channels=4,
                 emb_hidden=8, linear_groups=2)
    configs = {
        "plain": dict(vad=None),
        "vad_film": dict(speaker_fusion=nw.SpeakerFusionConfig(8, 4, 3)),
        "no_lookahead": dict(df_lookahead=0, conv_lookahead=0, separable=False, vad=None),
    }
    seeds = {}
    for i, (name, over) in enumerate(configs.items()):
        net = random_dfn(full_config(**{**small, **over}), i)
        section, region = export_dfn(net, sample_rate=16000, arena_sizes=(1 << 20,) * 3).section()
        seeds[f"dfn_{name}"] = len(region.to_bytes()).to_bytes(3, "little") + section
        if name == "plain":
            # The same network with one weight that indexes outside the data through strides
            # its element count of 0 hides; the layer build must never see it.
            crafted = with_hidden_strides(export_dfn(net, sample_rate=16000,
                                                      arena_sizes=(1 << 20,) * 3))
            section, region = crafted.section()
            seeds["dfn_hidden_strides"] = (len(region.to_bytes()).to_bytes(3, "little")
                                           + section)
    seeds.update(fast_enhancer_seeds())
    seeds.update(dfn_vad_seeds())
    return seeds


def fast_enhancer_seeds() -> dict[str, bytes]:
    """Small runnable FastEnhancer models, with and without look-ahead, in the same form."""
    from .export import export_fast_enhancer
    from .oracle_fast_enhancer import small_config
    from .reference.fast_enhancer import random_fast_enhancer

    configs = {"lookahead": {}, "plain": dict(lookahead_frames=0, lookahead_layers=0,
                                               encoder_layers=1, decoder_layers=1)}
    seeds = {}
    for i, (name, over) in enumerate(configs.items()):
        net = random_fast_enhancer(small_config(**over), i, calibrate=False)
        model = export_fast_enhancer(net, arena_sizes=(1 << 20,) * 3)
        section, region = model.section()
        seeds[f"fast_enhancer_{name}"] = len(region.to_bytes()).to_bytes(3, "little") + section
    return seeds


def dfn_vad_seeds() -> dict[str, bytes]:
    """Small runnable detector models, with and without look-ahead, in the same form."""
    from .export import export_dfn_vad, vad_full_config
    from .reference.dfn_vad import random_dfn_vad

    small = dict(fft_size=64, hop_size=32, erb_bands=8, df_bins=8, conv_channels=4,
                 emb_hidden=8, linear_groups=2)
    configs = {
        "lookahead": dict(),
        "no_lookahead_extra2": dict(lookahead_frames=0, conv_lookahead=0, separable=False,
                                    vad=nw.VadConfig(0, 2, (1, 3), 2, 0)),
    }
    seeds = {}
    for i, (name, over) in enumerate(configs.items()):
        cfg = vad_full_config(16000, **{**small, **over})
        net = random_dfn_vad(cfg, i)
        model = export_dfn_vad(net, sample_rate=16000, arena_sizes=(1 << 20,) * 3)
        section, region = model.section()
        seeds[f"dfn_vad_{name}"] = len(region.to_bytes()).to_bytes(3, "little") + section
    return seeds


def analysis_seeds() -> dict[str, bytes]:
    """Small runnable analysis models of both networks, in the analysis fuzzer's form."""
    from .export import export_analysis
    from .reference.analysis import AudioInsightCrnn, ObservabilityUnet

    def head(hidden):
        return nw.AudioInsightCrnnHeadConfig(list(hidden), nw.Activation.ReLU,
                                             nw.Activation.Sigmoid, 1.0)

    unet = nw.ObservabilityUnetConfig(fft_size=64, unused=0, base_channels=2, conv_kernel=(3, 3),
                                      encoder_stages=2, head_1_outputs=3, head_2_outputs=7)
    crnn = nw.AudioInsightCrnnConfig(segment_length=8, segment_hop=4, channels_1=2, channels_2=2,
                                     channels_3=3, conv_kernel=(3, 3), pool_1=(4, 8),
                                     pool_2=(4, 4), pool_3=(2, 2), gru_layers=2, gru_hidden=4,
                                     head_1_outputs=3, head_2_outputs=7)
    nets = {"unet": ObservabilityUnet(unet, head((4,)), head(())),
            "crnn": AudioInsightCrnn(crnn, head(()), head((4, 4)))}
    seeds = {}
    for name, net in nets.items():
        model = export_analysis(net, sample_rate=16000, fft_size=64, hop_size=32,
                                analysis_frames=12, arena_sizes=(1 << 20,) * 3)
        section, region = model.section()
        seeds[f"analysis_{name}"] = len(region.to_bytes()).to_bytes(3, "little") + section
    return seeds


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(prog="python -m qelmodel.fuzz_seeds", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("outdir")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--max-size", type=int, default=16384)
    ap.add_argument("--sections", action="store_true")
    ap.add_argument("--dfn", action="store_true")
    ap.add_argument("--analysis", action="store_true")
    args = ap.parse_args(argv)
    os.makedirs(args.outdir, exist_ok=True)
    seeds = dfn_seeds() if args.dfn else build_seeds(args.seed, args.max_size)
    if args.analysis:
        seeds = analysis_seeds()
    if args.sections:
        seeds = {n: sec for n, d in seeds.items()
                 if n.startswith("valid") and (sec := section_seed(d)) is not None}
    for name, data in seeds.items():
        with open(os.path.join(args.outdir, f"seed_{name}.qelmodel"), "wb") as f:
            f.write(data)
    print(f"wrote {len(seeds)} seeds to {args.outdir}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
