"""Reference DeepFilterNet enhancement network.

Two forms over the same modules:
- `forward(spectra [B, T, 2, F], speaker=None, states=None)` processes whole sequences: the
  frame windows are built by shifting each spectrum in (zeros before the first), every
  convolution sees one frame (time folded into the batch, as in streaming, where each call
  pads with zeros), and the GRUs run over the sequence.
- `forward_frame(window [1, 2, F, W], states, speaker=None)` is one streaming call with the
  GRU states as explicit tensors, returning ([1, 2, F, 1], vad [1, 1] or None, new states).
"""

from __future__ import annotations

from typing import NamedTuple

import numpy as np
import torch
import torch.nn as nn

from .. import network as nw
from ..factories import erb_filterbanks
from .layers import (Conv2dNormAct, Conv2dNormActPixelShuffle, FilmFusion, GroupedLinear,
                     SqueezedGru, activation, complex_spectrogram_filter)

Activation = nw.Activation


class DfnStates(NamedTuple):
    enc: torch.Tensor  # [enc_gru_layers, B, H]
    erb: torch.Tensor  # [erb_gru_layers, B, H]
    df: torch.Tensor  # [df_gru_layers, B, H]


def _conv_width(width: int, kernel_f: int, stride: int) -> int:
    total = kernel_f - 1
    return (width + total - (kernel_f - 1) - 1) // stride + 1


class DeepFilterNet(nn.Module):
    def __init__(self, config: nw.DeepFilterNetConfig, erb_fb: np.ndarray | None = None,
                 erb_inv_fb: np.ndarray | None = None):
        super().__init__()
        cfg = config
        self.config = cfg
        if int(cfg.upsample) != int(nw.UpsampleConv.PixelShuffle):
            raise NotImplementedError(
                "not implemented: Transposed upsampling convolution not supported yet")
        self.fft_size, self.hop_size = int(cfg.fft_size), int(cfg.hop_size)
        self.bins = self.fft_size // 2 + 1
        e, dfb = int(cfg.erb_bands), int(cfg.df_bins)
        self.erb_bands, self.df_bins = e, dfb
        self.df_order, self.df_lookahead = int(cfg.df_order), int(cfg.df_lookahead)
        self.conv_lookahead = int(cfg.conv_lookahead)
        ik, ck = tuple(int(v) for v in cfg.input_kernel), tuple(int(v) for v in cfg.conv_kernel)
        c, h, g = int(cfg.conv_channels), int(cfg.emb_hidden), int(cfg.linear_groups)
        sep = bool(cfg.separable)
        self.channels, self.hidden = c, h
        self.window = self.df_order
        self.frame_index = self.df_order - self.df_lookahead - 1
        self.enc_end = self.conv_lookahead + self.df_order - self.df_lookahead
        self.kt = ik[0]
        if self.conv_lookahead > self.df_lookahead or self.enc_end < self.kt:
            raise ValueError("conv_lookahead <= df_lookahead and e >= input kernel time needed")
        if self.frame_index < 0:
            raise ValueError("df_lookahead must be below df_order")
        self.wnorm = float(np.float32(2 * self.hop_size) / np.float32(self.fft_size ** 2))
        self.mask_activation = (Activation.Sigmoid if cfg.mask_activation is None
                                else Activation(int(cfg.mask_activation)))
        self.df_activation = (Activation.Tanh if cfg.df_activation is None
                              else Activation(int(cfg.df_activation)))

        # Encoder
        blk = lambda i, o, k, **kw: Conv2dNormAct(i, o, k, separable=sep, **kw)  # noqa: E731
        self.erb_in_conv = blk(1, c, ik, pad_time=False)
        self.erb_conv1 = blk(c, c, ck, stride_f=2)
        self.erb_conv2 = blk(c, c, ck, stride_f=2)
        self.erb_conv3 = blk(c, c, ck)
        self.spec_in_conv = blk(2, c, ik, pad_time=False)
        self.spec_conv1 = blk(c, c, ck, stride_f=2)
        w1 = _conv_width(e, ck[1], 2)
        w2 = _conv_width(w1, ck[1], 2)
        self.w3 = _conv_width(w2, ck[1], 1)
        wc1 = _conv_width(dfb, ck[1], 2)
        self.spec_embed = GroupedLinear(c * wc1, c * self.w3, g)
        self.embed_gru = SqueezedGru(2 * c * self.w3, h, int(cfg.enc_gru_layers), g)

        # ERB decoder
        self.erb_gru = SqueezedGru(h, h, int(cfg.erb_gru_layers), g, output=c * self.w3)
        self.skip3 = blk(c, c, (1, 1))
        self.up3 = blk(c, c, ck)
        self.skip2 = blk(c, c, (1, 1))
        self.up2 = Conv2dNormActPixelShuffle(c, c, ck, upscale=2, separable=sep)
        self.skip1 = blk(c, c, (1, 1))
        self.up1 = Conv2dNormActPixelShuffle(c, c, ck, upscale=2, separable=sep)
        self.skip0 = blk(c, c, (1, 1))
        self.mask_out = blk(c, 1, ck, activation=self.mask_activation)

        # Deep-filter decoder
        self.df_gru = SqueezedGru(h, h, int(cfg.df_gru_layers), g)
        self.coef_conv = blk(c, 2 * self.df_order, (1, 1))
        self.coef_out = GroupedLinear(h, dfb * 2 * self.df_order, g)

        # VAD head
        self.vad_config = cfg.vad
        if cfg.vad is not None:
            vc, vk = int(cfg.vad.vad_channels), tuple(int(v) for v in cfg.vad.vad_kernel)
            la = int(cfg.vad.vad_lookahead)
            vblk = lambda i: Conv2dNormAct(i, vc, vk, lookahead=la, pad_time=False,  # noqa
                                           separable=False)
            self.vad_conv0 = vblk(1)
            self.vad_convs = nn.ModuleList(vblk(vc) for _ in range(int(cfg.vad.vad_extra_convs)))
            self.vad_freq_proj = nn.Linear(h, 1)
            self.vad_chan_proj = nn.Linear(vc, 1)
        else:
            self.vad_conv0 = None
            self.vad_convs = nn.ModuleList()
            self.vad_freq_proj = self.vad_chan_proj = None

        # Speaker conditioning
        sf = cfg.speaker_fusion
        self.film = (FilmFusion(int(sf.feature_size), int(sf.speaker_size),
                                None if sf.hidden_size is None else int(sf.hidden_size))
                     if sf is not None else None)
        if self.film is not None and self.film.feature_size != h:
            raise ValueError("FiLM feature size must equal emb_hidden")

        fb, inv = erb_filterbanks(self.bins, e)
        fb = fb if erb_fb is None else np.asarray(erb_fb, np.float32)
        inv = inv if erb_inv_fb is None else np.asarray(erb_inv_fb, np.float32)
        self.register_buffer("erb_fb", torch.from_numpy(np.ascontiguousarray(fb)))
        self.register_buffer("erb_inv_fb", torch.from_numpy(np.ascontiguousarray(inv)))
        self.eval()

    # --- states --------------------------------------------------------------------------

    def zero_states(self, batch: int = 1) -> DfnStates:
        return DfnStates(self.embed_gru.zero_state(batch), self.erb_gru.zero_state(batch),
                         self.df_gru.zero_state(batch))

    # --- the computation, N = B*T frame windows at once -----------------------------------

    def _core(self, win: torch.Tensor, speaker, states: DfnStates):
        """win [B, T, 2, F, W] raw windows -> (spectra [B, T, 2, F], vad [B, T] | None,
        states)."""
        if self.df_activation not in (Activation.Tanh, Activation.Linear):
            raise RuntimeError(f"Unsupported activation {self.df_activation.name} in DfDecoder")
        b, t = win.shape[0], win.shape[1]
        n = b * t
        fbins, w, dfb, c = self.bins, self.window, self.df_bins, self.channels
        x = win.reshape(n, 2, fbins, w) * self.wnorm

        # features of the encoder's input frames
        xe = x[..., self.enc_end - self.kt:self.enc_end]  # [N, 2, F, kt]
        power = (xe[:, 0] ** 2 + xe[:, 1] ** 2).transpose(1, 2)  # [N, kt, F]
        erb = torch.matmul(power, self.erb_fb)  # [N, kt, E]
        feat_erb = (10 * torch.log10(erb + 1e-10) / 40).unsqueeze(1)
        feat_spec = xe.permute(0, 1, 3, 2)[..., :dfb]  # [N, 2, kt, df_bins]

        # encoder
        e0 = self.erb_in_conv(feat_erb)
        e1 = self.erb_conv1(e0)
        e2 = self.erb_conv2(e1)
        e3 = self.erb_conv3(e2)
        c0 = self.spec_in_conv(feat_spec)
        c1 = self.spec_conv1(c0)
        cemb = torch.relu(self.spec_embed(c1.permute(0, 2, 3, 1).reshape(b, t, -1)))
        emb = e3.permute(0, 2, 3, 1).reshape(b, t, -1)
        emb, h_enc = self.embed_gru(torch.cat([emb, cemb], dim=-1), states.enc)  # [B, T, H]

        vad = None
        if self.vad_conv0 is not None:
            v = self.vad_conv0(emb.reshape(n, 1, 1, self.hidden))
            for conv in self.vad_convs:
                v = conv(v)
            v = self.vad_freq_proj(v)[..., 0]  # [N, vc, 1]
            v = self.vad_chan_proj(v.permute(0, 2, 1))[..., 0]  # [N, 1]
            vad = torch.sigmoid(v).reshape(b, t)

        if self.film is not None and speaker is not None:
            emb = self.film(emb, speaker)

        # ERB decoder
        g, h_erb = self.erb_gru(emb, states.erb)
        g = g.reshape(n, 1, self.w3, c).permute(0, 3, 1, 2)
        d = self.up3(self.skip3(e3) + g)
        d = self.up2(self.skip2(e2) + d)
        d = self.up1(self.skip1(e1) + d)
        m = self.mask_out(self.skip0(e0) + d)  # [N, 1, 1, E]

        # deep-filter decoder
        hdf, h_df = self.df_gru(emb, states.df)
        q = self.coef_conv(c0).permute(0, 2, 3, 1)  # [N, 1, df_bins, 2*order]
        r = activation(self.coef_out(hdf), self.df_activation)
        coefs = r.reshape(n, 1, dfb, 2 * self.df_order) + q
        coefs = coefs.reshape(n, dfb, self.df_order, 2).permute(0, 3, 1, 2)

        y_low = complex_spectrogram_filter(x[:, :, :dfb, :], coefs)
        y_high = x[:, :, dfb:, self.frame_index:self.frame_index + 1]
        y = torch.cat([y_low, y_high], dim=2)[..., 0]  # [N, 2, F]
        gains = torch.matmul(m.reshape(n, self.erb_bands).clamp_min(1e-4), self.erb_inv_fb)
        y = y * gains.unsqueeze(1)
        y = y / self.wnorm
        return y.reshape(b, t, 2, fbins), vad, DfnStates(h_enc, h_erb, h_df)

    # --- public forms --------------------------------------------------------------------

    def windows(self, spectra: torch.Tensor) -> torch.Tensor:
        """[B, T, 2, F] -> [B, T, 2, F, W]: window t holds frames t-W+1 .. t (zeros before 0)."""
        b, t, two, f = spectra.shape
        pad = spectra.new_zeros(b, self.window - 1, two, f)
        return torch.cat([pad, spectra], dim=1).unfold(1, self.window, 1)

    def forward(self, spectra: torch.Tensor, speaker: torch.Tensor | None = None,
                states: DfnStates | None = None):
        """Whole sequences: [B, T, 2, F] -> (enhanced [B, T, 2, F], vad [B, T] | None,
        final states). Output t is frame t - df_lookahead of the input, enhanced."""
        if states is None:
            states = self.zero_states(spectra.shape[0])
        return self._core(self.windows(spectra), speaker, states)

    def forward_frame(self, window: torch.Tensor, states: DfnStates,
                      speaker: torch.Tensor | None = None):
        """One streaming call: window [1, 2, F, W] (oldest frame first) -> ([1, 2, F, 1],
        vad [1, 1] | None, new states)."""
        y, vad, new = self._core(window.unsqueeze(1), speaker, DfnStates(*states))
        return y.reshape(1, 2, self.bins, 1), vad, new


def randomize_(module: nn.Module, rng: np.random.Generator | int | None = None,
               gain: float = 1.0) -> nn.Module:
    """Deterministic random weights of torch's default scale (uniform +-gain/sqrt(fan_in)),
    batch-norm statistics near, but not at, 0 and 1. Values are single-precision numbers."""
    rng = rng if isinstance(rng, np.random.Generator) else np.random.default_rng(rng)

    def uniform(t: torch.Tensor, bound: float):
        v = rng.uniform(-bound, bound, tuple(t.shape)).astype(np.float32)
        with torch.no_grad():
            t.copy_(torch.from_numpy(v))

    def set_(t: torch.Tensor, v):
        with torch.no_grad():
            t.copy_(torch.from_numpy(np.asarray(v, np.float32)))

    for mod in module.modules():
        if isinstance(mod, (nn.Conv2d, nn.Conv1d, nn.Linear)):
            fan_in = mod.weight[0].numel()
            bound = gain / np.sqrt(fan_in)
            uniform(mod.weight, bound)
            if mod.bias is not None:
                uniform(mod.bias, bound)
        elif isinstance(mod, nn.GRU):
            bound = gain / np.sqrt(mod.hidden_size)
            for p in mod.parameters():
                uniform(p, bound)
        elif isinstance(mod, (nn.BatchNorm2d, nn.BatchNorm1d)):
            ch = mod.num_features
            set_(mod.weight, 1.0 + 0.1 * rng.standard_normal(ch))
            set_(mod.bias, 0.1 * rng.standard_normal(ch))
            set_(mod.running_mean, 0.1 * rng.standard_normal(ch))
            set_(mod.running_var, rng.uniform(0.5, 1.5, ch))
    return module


def noise_spectra(fft: int, hop: int, frames: int, rng=None) -> np.ndarray:
    """[T, 2, F] STFT frames (periodic Hann window) of a noise-and-harmonics signal whose level
    wanders over about 50 dB, with a run of four silent frames in the middle."""
    rng = rng if isinstance(rng, np.random.Generator) else np.random.default_rng(rng)
    n = (frames - 1) * hop + fft
    t = np.arange(n)
    knots = rng.uniform(np.log(2e-3), np.log(0.5), 12)
    level = np.exp(np.interp(t, np.linspace(0, n, 12), knots))
    sig = rng.standard_normal(n) * level
    for k in range(1, 4):
        sig += 0.3 * level * np.sin(2 * np.pi * (0.02 + 0.031 * k) * t + rng.uniform(0, 6))
    win = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(fft) / fft)
    spec = np.fft.rfft(np.stack([sig[i * hop:i * hop + fft] * win for i in range(frames)]),
                       axis=-1)
    out = np.stack([spec.real, spec.imag], axis=1).astype(np.float32)
    quiet = frames // 2
    out[quiet:quiet + 4] = 0.0
    return out


def random_dfn(config: nw.DeepFilterNetConfig, rng=None, gain: float = 1.7,
               calibrate: bool = True) -> DeepFilterNet:
    """A reference network with deterministic random weights; with `calibrate`, its batch
    norms are fitted to noise spectra so that its activations follow the input."""
    rng = rng if isinstance(rng, np.random.Generator) else np.random.default_rng(rng)
    net = randomize_(DeepFilterNet(config), rng, gain)
    if calibrate:
        spectra = noise_spectra(net.fft_size, net.hop_size, 200, rng)
        speaker = None
        if net.film is not None:
            speaker = torch.from_numpy(
                (0.5 * rng.standard_normal((1, net.film.speaker_size))).astype(np.float32))
        calibrate_(net, torch.from_numpy(spectra)[None], rng, speaker)
    return net


def calibrate_(net: DeepFilterNet, spectra: torch.Tensor, rng=None,
               speaker: torch.Tensor | None = None) -> DeepFilterNet:
    """Sets every batch norm's running statistics from what it sees on `spectra` [B, T, 2, F]
    (slightly perturbed), so that random weights give activations of a trained network's
    scale that follow the input, instead of constants."""
    rng = rng if isinstance(rng, np.random.Generator) else np.random.default_rng(rng)
    hooks = []

    def pre_hook(mod, inputs):
        x = inputs[0]
        dims = [0] + list(range(2, x.dim()))
        mean = x.mean(dim=dims)
        var = x.var(dim=dims, unbiased=False)
        ch = mean.shape[0]
        std = var.clamp_min(1e-8).sqrt()
        mean = mean + std * torch.from_numpy(0.1 * rng.standard_normal(ch)).to(x.dtype)
        var = var.clamp_min(1e-4) * torch.from_numpy(rng.uniform(0.8, 1.25, ch)).to(x.dtype)
        with torch.no_grad():
            mod.running_mean.copy_(mean.to(torch.float32).to(mod.running_mean.dtype))
            mod.running_var.copy_(var.to(torch.float32).to(mod.running_var.dtype))

    for mod in net.modules():
        if isinstance(mod, nn.BatchNorm2d):
            hooks.append(mod.register_forward_pre_hook(pre_hook))
    try:
        with torch.no_grad():
            net(spectra.to(next(net.parameters()).dtype), speaker)
    finally:
        for h in hooks:
            h.remove()
    return net
