"""The 48 kHz enhancement task: a DeepFilterNet with a VAD head trained on mixtures of the
corpus's speech with recorded and synthetic noises.

Loss: on the spectra (Hann frames as the engine's transform makes them), the squared error of
compressed magnitudes (|X|^0.3) plus 0.3 x that of compressed complex values, over all bins;
the output lags its input by the network's look-ahead, so frame t of the output is compared
with frame t - look-ahead of the target. Optional terms: `mr_weight` x compressed magnitudes at
several resolutions of the overlap-added output, `under_weight` x the shortfall of output
magnitudes below the target's, `sdr_weight` x minus the SI-SDR (dB) of the overlap-added
output. The speech in the data is band-extended up to 20 kHz
(`qelmodel.data.tts.extend_band`). With `upper_band` "target" the extension is trained like
real speech; with "follow" the target above each example's real band edge is the input scaled
by the target's amplitude ratio just below the edge, so the network learns to treat the upper
band with the gain of the top of the real band instead of learning what the extension looks
like (real speech above 8 kHz does not look like it). The VAD head is trained with binary cross
entropy against the energy alignments of the clean speech, weighted by `vad_weight`.
"""

from __future__ import annotations

import os

import numpy as np
import torch
import torch.nn.functional as F

from .. import export as ex
from .. import factories as fx
from .. import metadata as md
from ..data import Corpus, Mixer
from ..reference.dfn import DeepFilterNet
from .loop import TrainConfig

COMPRESS = 0.3


def spectra(x: torch.Tensor, fft: int, hop: int) -> torch.Tensor:
    """[B, n] -> [B, T, 2, F]: frames [t*hop, t*hop + fft) under a periodic Hann window,
    unnormalised (what the engine hands the network)."""
    win = torch.hann_window(fft, periodic=True, dtype=x.dtype)
    s = torch.stft(x, fft, hop, fft, win, center=False, return_complex=True)  # [B, F, T]
    return torch.view_as_real(s).permute(0, 2, 3, 1).contiguous()


def spectral_loss(y: torch.Tensor, s: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
    """(compressed-magnitude error, compressed-complex error) of [B, T, 2, F] spectra."""
    def compress(z):
        mag = (z[:, :, 0] ** 2 + z[:, :, 1] ** 2 + 1e-12).sqrt()
        c = mag ** COMPRESS
        return c, z * (c / mag).unsqueeze(2)
    ym, yc = compress(y)
    sm, sc = compress(s)
    return F.mse_loss(ym, sm), F.mse_loss(yc, sc)


def overlap_add(z: torch.Tensor, fft: int, hop: int) -> torch.Tensor:
    """[B, T, 2, F] spectra of Hann frames -> [B, (T - 1) * hop + fft] time signal by plain
    overlap-add: periodic Hann frames at half overlap sum to one, as in the engine."""
    frames = torch.fft.irfft(torch.complex(z[:, :, 0], z[:, :, 1]), n=fft)  # [B, T, fft]
    b, t, _ = frames.shape
    return F.fold(frames.transpose(1, 2), (1, (t - 1) * hop + fft), (1, fft),
                  stride=(1, hop)).reshape(b, -1)


# Resolutions of the multi-resolution term: (fft, hop). Short frames see onsets and the
# buzz of frame-rate gain changes that 20 ms frames average away; long ones see harmonics.
RESOLUTIONS = ((256, 64), (512, 128), (1024, 256), (2048, 512))


def multi_resolution_loss(y: torch.Tensor, s: torch.Tensor) -> torch.Tensor:
    """Mean over `RESOLUTIONS` of the squared error of compressed magnitudes of the time
    signals [B, n], each scaled to the main spectra's magnitude range."""
    total = 0.0
    for fft, hop in RESOLUTIONS:
        win = torch.hann_window(fft, periodic=True, dtype=y.dtype)
        scale = (960.0 / fft) ** COMPRESS
        ym, sm = ((torch.stft(v, fft, hop, fft, win, center=False, return_complex=True).abs()
                   + 1e-12) ** COMPRESS for v in (y, s))
        total = total + scale ** 2 * F.mse_loss(ym, sm)
    return total / len(RESOLUTIONS)


def speech_shortfall(y: torch.Tensor, s: torch.Tensor) -> torch.Tensor:
    """Squared shortfall of compressed output magnitudes below the target's: removing speech
    costs more than leaving the same amount of noise."""
    def cmag(z):
        return (z[:, :, 0] ** 2 + z[:, :, 1] ** 2 + 1e-12) ** (COMPRESS / 2)
    return torch.mean(F.relu(cmag(s) - cmag(y)) ** 2)


def si_sdr_loss(y: torch.Tensor, s: torch.Tensor) -> torch.Tensor:
    """Minus the mean scale-invariant SDR in dB of time signals [B, n] against their targets,
    over the examples whose target has speech (a silent target has no SDR)."""
    s0 = s - s.mean(-1, keepdim=True)
    y0 = y - y.mean(-1, keepdim=True)
    ref = (s0 * s0).sum(-1)
    t = ((y0 * s0).sum(-1) / (ref + 1e-12)).unsqueeze(-1) * s0
    e = y0 - t
    sdr = 10 * torch.log10(((t * t).sum(-1) + 1e-12) / ((e * e).sum(-1) + 1e-12))
    keep = ref > 1e-8 * s.shape[-1]
    return -(sdr[keep].mean() if bool(keep.any()) else sdr.sum() * 0)


def follow_upper_band(s: torch.Tensor, x: torch.Tensor, edges, bin_hz: float) -> torch.Tensor:
    """Targets [B, T, 2, F] with every bin from example b's band edge up replaced by the
    input's bins times the amplitude ratio target / input over 0.7-0.9 of that edge, per frame
    (at most 1). An edge of 0 leaves the example as it is."""
    out = s.clone()
    for b, edge in enumerate(edges):
        k = int(edge / bin_hz)
        if edge <= 0 or k >= s.shape[-1]:
            continue
        lo, hi = int(0.7 * k), max(int(0.9 * k), int(0.7 * k) + 1)
        ps = (s[b, :, :, lo:hi] ** 2).sum((-1, -2))
        px = (x[b, :, :, lo:hi] ** 2).sum((-1, -2))
        g = (ps / (px + 1e-12)).sqrt().clamp(max=1.0)
        out[b, :, :, k:] = x[b, :, :, k:] * g[:, None, None]
    return out


def frame_labels(speech: np.ndarray, frames: int) -> np.ndarray:
    """Per STFT frame t (samples [t*hop, t*hop + 2*hop)), the label of its newest hop."""
    lab = np.zeros(frames, np.float32)
    n = min(frames, len(speech) - 1)
    lab[:n] = speech[1:n + 1]
    return lab


class EnhanceTask:
    name = "enhance"

    def __init__(self):
        self.mixer = None
        self.validation_mixer = None
        self.vad_weight = 0.05
        self.mr_weight = 0.0
        self.under_weight = 0.0
        self.sdr_weight = 0.0
        self.upper_band = "target"

    def setup(self, cfg: TrainConfig) -> None:
        t = cfg.task
        self.vad_weight = float(t.get("vad_weight", 0.05))
        self.mr_weight = float(t.get("mr_weight", 0.0))
        self.under_weight = float(t.get("under_weight", 0.0))
        self.sdr_weight = float(t.get("sdr_weight", 0.0))
        self.upper_band = t.get("upper_band", "target")
        if self.upper_band not in ("target", "follow"):
            raise ValueError(f"upper_band {self.upper_band!r}: 'target' or 'follow'")
        corpus = Corpus.load(t["corpus_dir"])
        train, held = corpus.split(t.get("holdout", 0.05))
        common = dict(noise_files=t.get("noise_files", []), rir_files=t.get("rir_files", []),
                      snr_db=tuple(t.get("snr_db", (-5.0, 20.0))),
                      reverb_p=t.get("reverb_p", 0.3), noise_bank=t.get("noise_bank_dir"),
                      bank_p=t.get("bank_p", 0.6), clean_p=t.get("clean_p", 0.03),
                      level_db=tuple(t.get("level_db", (-40.0, -12.0))),
                      dereverb=bool(t.get("dereverb", True)),
                      breath_p=float(t.get("breath_p", 0.0)),
                      breath_db=tuple(t.get("breath_db", (-24.0, -10.0))),
                      extend_p=float(t.get("extend_p", 1.0)),
                      noise_extend_p=float(t.get("noise_extend_p", 0.0)))
        self.mixer = Mixer(corpus, train, **common)
        self.validation_mixer = Mixer(corpus, held, **common)

    def config(self, cfg: TrainConfig):
        return ex.full_config(**{**ex.PRESETS[cfg.task.get("preset", "mid")],
                                 **cfg.task.get("overrides", {})})

    def network(self, cfg: TrainConfig) -> torch.nn.Module:
        net = DeepFilterNet(self.config(cfg))
        torch.manual_seed(cfg.seed)
        for m in net.modules():  # torch's default initialisation, fresh batch norms
            if hasattr(m, "reset_parameters"):
                m.reset_parameters()
            if hasattr(m, "train_norm"):
                m.train_norm = bool(cfg.task.get("train_norms", False))
        return net

    def batch(self, rng: np.random.Generator, cfg: TrainConfig, validation: bool):
        mixer = self.validation_mixer if validation else self.mixer
        exs = [mixer.example(rng, cfg.seconds) for _ in range(cfg.batch)]
        noisy = torch.from_numpy(np.stack([e.noisy for e in exs]))
        target = torch.from_numpy(np.stack([e.target for e in exs]))
        return noisy, target, [e.speech for e in exs], [e.edge_hz for e in exs]

    def loss(self, net, batch):
        noisy, target, speech, edges = batch
        fft, hop, la = net.fft_size, net.hop_size, net.df_lookahead
        x, s = spectra(noisy, fft, hop), spectra(target, fft, hop)
        if self.upper_band == "follow":
            s = follow_upper_band(s, x, edges, self.mixer.rate / fft)
        y, vad, _ = net(x)
        y, s = y[:, la:], (s[:, :-la] if la else s)
        mag, cplx = spectral_loss(y, s)
        total = mag + 0.3 * cplx
        parts = dict(magnitude=mag.detach(), complex=cplx.detach())
        if self.mr_weight or self.sdr_weight:
            yt, st = overlap_add(y, fft, hop), overlap_add(s, fft, hop)
        if self.mr_weight:
            mr = multi_resolution_loss(yt, st)
            total = total + self.mr_weight * mr
            parts["resolutions"] = mr.detach()
        if self.sdr_weight:
            sdr = si_sdr_loss(yt, st)
            total = total + self.sdr_weight * sdr
            parts["si_sdr"] = sdr.detach()
        if self.under_weight:
            under = speech_shortfall(y, s)
            total = total + self.under_weight * under
            parts["under"] = under.detach()
        if vad is not None:
            frames = x.shape[1]
            lab = torch.from_numpy(np.stack([frame_labels(v, frames) for v in speech]))
            # the head's decision at t is read with the output frame t - la
            bce = F.binary_cross_entropy(vad[:, la:].clamp(1e-6, 1 - 1e-6),
                                         lab[:, :frames - la])
            total = total + self.vad_weight * bce
            parts["vad"] = bce.detach()
        return total, parts

    def export(self, net, cfg: TrainConfig, path: str, summary: dict) -> None:
        t = cfg.task
        model = ex.export_dfn(net, sample_rate=48000,
                              model_id=t.get("model_id", "qel-enhance-48k"),
                              metadata=shipped_metadata(net, t))
        model = ex.with_measured_arenas(model)
        summary["bytes"] = ex.write_model(model, path)
        summary["export"] = os.path.abspath(path)


# The smart mixer: the output follows the model's own speech decision (threshold 0.3 at full
# level, never below 0.1), opened after 30 ms of speech and held for 300 ms, with 50 ms gain
# ramps. It engages at the first hop: a routing phase (half dry until the head has heard speech)
# cost 2.5 dB of SI-SDR on a noisy file that opens with noise, and a threshold of 0.5 cost 0.07
# of PESQ there, where 0.3 costs 0.01.
SMART_MIXER = dict(smoothing_time=md.Duration(0, 50_000_000),
                   min_speech_duration=md.Duration(0, 30_000_000),
                   hold_duration=md.Duration(0, 300_000_000), vad_threshold_low_clip=0.1,
                   vad_threshold_max=0.3, max_dry_wet=1.0, routing_vad_threshold=0.0,
                   routing_duration=md.Duration(0, 0))


def shipped_metadata(net: DeepFilterNet, task: dict) -> md.Enhancement:
    """Enhancement metadata of the shipped model: the network's framing at 48 kHz, level 1.0,
    and with a detector head its decision defaults and the smart mixer."""
    stft = fx.stft_config(48000, net.fft_size, net.hop_size)
    vad = oa = None
    if net.vad_head is not None:
        vad = fx.vad_config(sensitivity=task.get("vad_sensitivity", 0.5), minimum_speech_ms=30,
                            speech_hold_ms=300)
        mixer = task.get("smart_mixer", True)  # False, True or settings replacing defaults
        oa = (md.DynamicOaConfig(**{**SMART_MIXER, **(mixer if isinstance(mixer, dict) else {})})
              if mixer is not False else None)
    return fx.enhancement_metadata(stft, lookahead_frames=net.df_lookahead,
                                   default_enhancement_level=task.get("level", 1.0), vad=vad,
                                   dynamic_oa=oa)


TASK = EnhanceTask()
