"""Oracle cases of target-speaker enhancement, under DIR/tse/ (written by
`python -m qelmodel.oracle DIR`):

- <name>.qelmodel + <name>.case: a random-weight target-speaker model (one per speaker-fusion
  kind) and what a whole processor at the model's rate, one hop per call, must output for a
  signal when the first voiceprint is set before the first call and the second one before hop
  `switch_hop`;
- refused_<what>.qelmodel: target-speaker containers whose speaker input cannot work, which
  processor creation must refuse.

Expected values are computed in double precision from single-precision inputs and weights.
"""

from __future__ import annotations

import dataclasses
import os

import numpy as np
import torch

from . import network as nw
from .casefile import write_case
from .export import VOICEPRINT_LEN, export_tse, write_model
from .reference.dfn import DeepFilterNet, random_dfn

A = nw.Activation


def tse_config(speaker_size: int = VOICEPRINT_LEN, hidden: int | None = None,
               **overrides) -> nw.DeepFilterNetConfig:
    """fft 64 at 16 kHz, 8 ERB bands, hidden 16, FiLM on the 16 embedding features."""
    cfg = dict(fft_size=64, hop_size=32, erb_bands=8, df_bins=8, df_order=5, df_lookahead=2,
               conv_lookahead=2, input_kernel=(3, 3), conv_kernel=(1, 3), conv_channels=8,
               separable=True, upsample=nw.UpsampleConv.PixelShuffle, emb_hidden=16,
               enc_gru_layers=1, erb_gru_layers=2, df_gru_layers=2, linear_groups=1,
               mask_activation=None, df_activation=None, vad=None,
               speaker_fusion=None)
    cfg.update(overrides)
    cfg["speaker_fusion"] = nw.SpeakerFusionConfig(cfg["emb_hidden"], speaker_size, hidden)
    return nw.DeepFilterNetConfig(**cfg)


def speech_like_signal(n: int, rng) -> np.ndarray:
    """Noise and harmonics whose level wanders over about 50 dB."""
    t = np.arange(n)
    level = np.exp(np.interp(t, np.linspace(0, n, 10), rng.uniform(np.log(3e-3), np.log(0.4), 10)))
    sig = rng.standard_normal(n) * level
    for k in range(1, 4):
        sig += 0.3 * level * np.sin(2 * np.pi * (0.013 + 0.029 * k) * t + rng.uniform(0, 6))
    return sig.astype(np.float32)


def processor_output(net: DeepFilterNet, signal: np.ndarray, speakers: list[np.ndarray],
                     switch_hop: int) -> np.ndarray:
    """What the processor outputs at the model's rate with one hop per call and full
    enhancement: periodic Hann analysis, the network one frame per hop (speaker 0 before
    `switch_hop`, speaker 1 from it on), inverse transform with the overlap-add window
    normalised for perfect reconstruction."""
    n_fft, hop = net.fft_size, net.hop_size
    i = np.arange(n_fft)
    w = 0.5 - 0.5 * np.cos(2 * np.pi * i / n_fft)
    norm = np.zeros(hop)
    for j in range(n_fft):
        norm[j % hop] += w[j] ** 2
    s = np.where(norm[i % hop] > 1e-10, w / norm[i % hop], 0.0) / n_fft
    bins, taps = net.bins, net.window
    frame = np.zeros(n_fft)
    overlap = np.zeros(n_fft - hop)
    window = torch.zeros(1, 2, bins, taps, dtype=torch.float64)
    net = net.double()
    states = tuple(st.double() for st in net.zero_states())
    sp = [torch.from_numpy(v.astype(np.float64)).reshape(1, -1) for v in speakers]
    out = np.zeros(len(signal) // hop * hop, np.float64)
    with torch.no_grad():
        for h in range(len(signal) // hop):
            frame = np.concatenate([frame[hop:], signal[h * hop:(h + 1) * hop].astype(np.float64)])
            spectrum = np.fft.rfft(frame * w)
            window = torch.cat([window[..., 1:], torch.from_numpy(
                np.stack([spectrum.real, spectrum.imag])).reshape(1, 2, bins, 1)], dim=-1)
            y, _, states = net.forward_frame(window, states, sp[0 if h < switch_hop else 1])
            y = y[0, :, :, 0].numpy()
            Y = y[0] + 1j * y[1]
            Y[0], Y[-1] = Y[0].real, Y[-1].real
            yt = np.fft.irfft(Y, n_fft) * n_fft * s
            yt[:n_fft - hop] += overlap
            out[h * hop:(h + 1) * hop] = yt[:hop]
            overlap = yt[hop:]
    return out.astype(np.float32)


# name -> (configuration, sample rate)
TSE_NETWORKS = {
    # The first fusion kind: the speaker vector passes S -> S -> 2D.
    "tse_film1": (tse_config(), 16000),
    # The second kind: S -> hidden -> 2D, with other kernels and no look-ahead in the encoder.
    "tse_film2_hidden24": (tse_config(
        hidden=24, fft_size=96, hop_size=48, erb_bands=12, df_bins=10, conv_lookahead=0,
        input_kernel=(2, 3), conv_kernel=(2, 3), linear_groups=2, emb_hidden=24,
        df_activation=A.Linear, vad=nw.VadConfig(0, 3, (1, 3), 1, 0)), 24000),
}


def write_refused_models(out_dir: str, rng) -> list[str]:
    """Target-speaker containers that load but whose speaker input cannot work."""
    plain = random_dfn(dataclasses.replace(tse_config(), speaker_fusion=None), rng,
                       calibrate=False)
    small = random_dfn(tse_config(speaker_size=16), rng, calibrate=False)
    models = {
        # No speaker conditioning at all: no voiceprint could ever be stored.
        "refused_no_fusion": export_tse(plain, sample_rate=16000),
        # Conditioning on 16 values while voiceprints have 192.
        "refused_speaker_size": export_tse(small, sample_rate=16000),
    }
    missing = export_tse(small, sample_rate=16000, voiceprint_len=16)
    missing.network.params.film = None
    models["refused_missing_film"] = missing
    # The configuration says 192 values, the FiLM weights take 16.
    shape = export_tse(small, sample_rate=16000)
    shape.network.config = dataclasses.replace(
        small.config, speaker_fusion=nw.SpeakerFusionConfig(16, VOICEPRINT_LEN, None))
    models["refused_film_shape"] = shape
    for name, model in models.items():
        write_model(model, os.path.join(out_dir, f"{name}.qelmodel"))
    return [f"{name}.qelmodel" for name in models]


def write_cases(root: str, hops: int = 240, seed: int = 17) -> list[str]:
    out_dir = os.path.join(root, "tse")
    os.makedirs(out_dir, exist_ok=True)
    rng = np.random.default_rng(seed)
    written = []
    for i, (name, (cfg, rate)) in enumerate(TSE_NETWORKS.items()):
        net = random_dfn(cfg, rng)
        model = export_tse(net, sample_rate=rate, model_id=name,
                           orientation=("mixed", "torch")[i % 2])
        write_model(model, os.path.join(out_dir, f"{name}.qelmodel"))
        signal = speech_like_signal(hops * net.hop_size, rng)
        speakers = [(rng.standard_normal(VOICEPRINT_LEN) * 0.5).astype(np.float32)
                    for _ in range(2)]
        switch = hops // 2
        write_case(os.path.join(out_dir, f"{name}.case"), {
            "layer": "tse_processor", "signal": signal, "speakers": np.stack(speakers),
            "switch_hop": [switch],
            "output": processor_output(net, signal, speakers, switch)})
        written += [f"{name}.qelmodel", f"{name}.case"]
    return written + write_refused_models(out_dir, rng)
