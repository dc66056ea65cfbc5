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


class DfnEncoder(nn.Module):
    """Window scaling, features of the encoder's input frames [input_end - kt, input_end) and
    both encoder pathways; shared by the enhancement network and the detector."""

    def __init__(self, *, fft_size: int, hop_size: int, erb_bands: int, df_bins: int,
                 window: int, input_end: int, input_kernel, conv_kernel, channels: int,
                 separable: bool, hidden: int, gru_layers: int, groups: int,
                 erb_fb: np.ndarray | None = None):
        super().__init__()
        self.fft_size, self.hop_size = int(fft_size), int(hop_size)
        self.bins = self.fft_size // 2 + 1
        e, dfb, c, h, g = int(erb_bands), int(df_bins), int(channels), int(hidden), int(groups)
        self.erb_bands, self.df_bins, self.channels, self.hidden = e, dfb, c, h
        ik, ck = tuple(int(v) for v in input_kernel), tuple(int(v) for v in conv_kernel)
        self.window, self.input_end, self.kt = int(window), int(input_end), ik[0]
        if not self.kt <= self.input_end <= self.window:
            raise ValueError("the encoder's input frames must lie inside the window")
        self.wnorm = float(np.float32(2 * self.hop_size) / np.float32(self.fft_size ** 2))
        blk = lambda i, o, k, **kw: Conv2dNormAct(i, o, k, separable=bool(separable),  # noqa
                                                  **kw)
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
        self.embed_gru = SqueezedGru(2 * c * self.w3, h, int(gru_layers), g)
        fb = erb_filterbanks(self.bins, e)[0] if erb_fb is None else np.asarray(erb_fb,
                                                                                 np.float32)
        self.register_buffer("erb_fb", torch.from_numpy(np.ascontiguousarray(fb)))

    def zero_state(self, batch: int = 1) -> torch.Tensor:
        return self.embed_gru.zero_state(batch)

    def forward(self, win: torch.Tensor, state: torch.Tensor):
        """win [B, T, 2, F, W] raw windows -> (scaled windows [N, 2, F, W], e0, e1, e2, e3,
        c0 (N = B*T frames), embedding [B, T, H], GRU state)."""
        b, t = win.shape[0], win.shape[1]
        x = win.reshape(b * t, 2, self.bins, self.window) * self.wnorm
        xe = x[..., self.input_end - self.kt:self.input_end]  # [N, 2, F, kt]
        power = (xe[:, 0] ** 2 + xe[:, 1] ** 2).transpose(1, 2)  # [N, kt, F]
        erb = torch.matmul(power, self.erb_fb)  # [N, kt, E]
        feat_erb = (10 * torch.log10(erb + 1e-10) / 40).unsqueeze(1)
        feat_spec = xe.permute(0, 1, 3, 2)[..., :self.df_bins]  # [N, 2, kt, df_bins]
        e0 = self.erb_in_conv(feat_erb)
        e1 = self.erb_conv1(e0)
        e2 = self.erb_conv2(e1)
        e3 = self.erb_conv3(e2)
        c0 = self.spec_in_conv(feat_spec)
        c1 = self.spec_conv1(c0)
        cemb = torch.relu(self.spec_embed(c1.permute(0, 2, 3, 1).reshape(b, t, -1)))
        emb = e3.permute(0, 2, 3, 1).reshape(b, t, -1)
        emb, h = self.embed_gru(torch.cat([emb, cemb], dim=-1), state)  # [B, T, H]
        return x, e0, e1, e2, e3, c0, emb, h


class DfnVadHead(nn.Module):
    """Speech probability from the encoder embedding. Its convolutions are never grouped and
    see one frame without time padding, so a configured look-ahead shifts nothing."""

    def __init__(self, config: nw.VadConfig, hidden: int):
        super().__init__()
        vc, vk = int(config.vad_channels), tuple(int(v) for v in config.vad_kernel)
        self.hidden = int(hidden)
        vblk = lambda i: Conv2dNormAct(i, vc, vk, pad_time=False, separable=False)  # noqa
        self.conv0 = vblk(1)
        self.convs = nn.ModuleList(vblk(vc) for _ in range(int(config.vad_extra_convs)))
        self.freq_proj = nn.Linear(self.hidden, 1)
        self.chan_proj = nn.Linear(vc, 1)

    def forward(self, emb: torch.Tensor) -> torch.Tensor:
        """[B, T, H] -> [B, T]."""
        b, t = emb.shape[0], emb.shape[1]
        v = self.conv0(emb.reshape(b * t, 1, 1, self.hidden))
        for conv in self.convs:
            v = conv(v)
        v = self.freq_proj(v)[..., 0]  # [N, vc, 1]
        v = self.chan_proj(v.permute(0, 2, 1))[..., 0]  # [N, 1]
        return torch.sigmoid(v).reshape(b, t)


def frame_windows(spectra: torch.Tensor, window: int) -> torch.Tensor:
    """[B, T, 2, F] -> [B, T, 2, F, W]: window t holds frames t-W+1 .. t (zeros before 0)."""
    b, t, two, f = spectra.shape
    pad = spectra.new_zeros(b, window - 1, two, f)
    return torch.cat([pad, spectra], dim=1).unfold(1, window, 1)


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
        self.mask_activation = (Activation.Sigmoid if cfg.mask_activation is None
                                else Activation(int(cfg.mask_activation)))
        self.df_activation = (Activation.Tanh if cfg.df_activation is None
                              else Activation(int(cfg.df_activation)))

        blk = lambda i, o, k, **kw: Conv2dNormAct(i, o, k, separable=sep, **kw)  # noqa: E731
        self.encoder = DfnEncoder(
            fft_size=self.fft_size, hop_size=self.hop_size, erb_bands=e, df_bins=dfb,
            window=self.window, input_end=self.enc_end, input_kernel=ik, conv_kernel=ck,
            channels=c, separable=sep, hidden=h, gru_layers=int(cfg.enc_gru_layers), groups=g,
            erb_fb=erb_fb)
        self.w3, self.wnorm = self.encoder.w3, self.encoder.wnorm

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
        self.vad_head = DfnVadHead(cfg.vad, h) if cfg.vad is not None else None

        # Speaker conditioning
        sf = cfg.speaker_fusion
        self.film = (FilmFusion(int(sf.feature_size), int(sf.speaker_size),
                                None if sf.hidden_size is None else int(sf.hidden_size))
                     if sf is not None else None)
        if self.film is not None and self.film.feature_size != h:
            raise ValueError("FiLM feature size must equal emb_hidden")

        inv = (erb_filterbanks(self.bins, e)[1] if erb_inv_fb is None
               else np.asarray(erb_inv_fb, np.float32))
        self.register_buffer("erb_inv_fb", torch.from_numpy(np.ascontiguousarray(inv)))
        self.eval()

    # --- states --------------------------------------------------------------------------

    def zero_states(self, batch: int = 1) -> DfnStates:
        return DfnStates(self.encoder.zero_state(batch), self.erb_gru.zero_state(batch),
                         self.df_gru.zero_state(batch))

    # --- the computation, N = B*T frame windows at once -----------------------------------

    def _core(self, win: torch.Tensor, speaker, states: DfnStates):
        """win [B, T, 2, F, W] raw windows -> (spectra [B, T, 2, F], vad [B, T] | None,
        states)."""
        if self.df_activation not in (Activation.Tanh, Activation.Linear):
            raise RuntimeError(f"Unsupported activation {self.df_activation.name} in DfDecoder")
        b, t = win.shape[0], win.shape[1]
        n = b * t
        fbins, dfb, c = self.bins, self.df_bins, self.channels
        x, e0, e1, e2, e3, c0, emb, h_enc = self.encoder(win, states.enc)
        vad = self.vad_head(emb) if self.vad_head is not None else None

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

    @property
    def erb_fb(self) -> torch.Tensor:
        return self.encoder.erb_fb

    def windows(self, spectra: torch.Tensor) -> torch.Tensor:
        return frame_windows(spectra, self.window)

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
    return randomized_(DeepFilterNet(config), rng, gain, calibrate)


def randomized_(net: nn.Module, rng=None, gain: float = 1.7, calibrate: bool = True):
    """`net` (DeepFilterNet or DfnVad) with deterministic random weights, its batch norms
    calibrated on noise spectra (and a random speaker vector when it has FiLM layers)."""
    rng = rng if isinstance(rng, np.random.Generator) else np.random.default_rng(rng)
    randomize_(net, rng, gain)
    if calibrate:
        spectra = noise_spectra(net.fft_size, net.hop_size, 200, rng)
        speaker = None
        film = getattr(net, "film", None)
        if film is not None:
            speaker = torch.from_numpy(
                (0.5 * rng.standard_normal((1, film.speaker_size))).astype(np.float32))
        calibrate_(net, torch.from_numpy(spectra)[None], rng, speaker)
    return net


def calibrate_(net: nn.Module, spectra: torch.Tensor, rng=None,
               speaker: torch.Tensor | None = None) -> nn.Module:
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
            x = spectra.to(next(net.parameters()).dtype)
            net(x) if speaker is None else net(x, speaker)
    finally:
        for h in hooks:
            h.remove()
    return net
