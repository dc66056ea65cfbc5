"""Reference FastEnhancer network: a convolutional encoder-decoder around RnnFormer blocks
(a GRU along time, then an MLP along frequency), predicting a complex multi-frame filter for
every bin but the highest.

Two forms over the same modules:
- `forward(spectra [B, T, 2, F], states=None)` processes whole sequences: windows of the last W
  frames are built by shifting each spectrum in (zeros before the first), every convolution sees
  its own window's M + 1 frames (time folded into the batch, zero padding beyond them, as in
  streaming), and the GRUs run over the sequence.
- `forward_frame(window [1, 2, F, W], states)` is one streaming call with the GRU states as
  explicit tensors, returning ([1, 2, F, 1], new states).
"""

from __future__ import annotations

import numpy as np
import torch
import torch.nn as nn

from .. import network as nw
from .dfn import calibrate_, noise_spectra, randomize_
from .layers import Conv2dNormAct, Conv2dNormActPixelShuffle, complex_spectrogram_filter


class RnnFormerBlock(nn.Module):
    """x [T, N, F_r, P] -> same: a GRU along time (every batch and frequency position its own
    sequence) with a linear and a residual, then a frequency MLP, a linear and a residual."""

    def __init__(self, channels: int, freq: int, hidden: int):
        super().__init__()
        self.channels, self.freq = channels, freq
        self.gru = nn.GRU(channels, channels, 1, bias=False)
        self.linear_1 = nn.Linear(channels, channels)
        self.freq_linear_1 = nn.Linear(freq, hidden)
        self.freq_linear_2 = nn.Linear(hidden, freq)
        self.linear_2 = nn.Linear(channels, channels)

    def zero_state(self, batch: int = 1, dtype=None) -> torch.Tensor:
        dtype = dtype or self.gru.weight_hh_l0.dtype
        return torch.zeros(1, batch * self.freq, self.channels, dtype=dtype)

    def forward(self, x: torch.Tensor, h: torch.Tensor):
        if x.dim() != 4:
            raise RuntimeError("Unexpected shape")
        t, n, f, p = x.shape
        g, h = self.gru(x.reshape(t, n * f, p), h)
        a = x + self.linear_1(g.reshape(t, n, f, p))
        m = torch.relu(self.freq_linear_1(a.transpose(-1, -2)))
        m = self.freq_linear_2(m).transpose(-1, -2)
        return a + self.linear_2(m), h


class RnnFormer(nn.Module):
    """y [N, T, C, F'] (one frame per item, T the sequence) -> same: frequency projection to
    F_r and a 1x1 block to P channels, the blocks, a 1x1 block back to C channels and a
    frequency projection back to F', plus y."""

    def __init__(self, channels: int, freq_in: int, inner: int, freq: int, hidden: int,
                 blocks: int):
        super().__init__()
        self.freq_in = nn.Linear(freq_in, freq)
        self.conv_in = Conv2dNormAct(channels, inner, (1, 1), activation=None)
        self.blocks = nn.ModuleList(RnnFormerBlock(inner, freq, hidden) for _ in range(blocks))
        self.conv_out = Conv2dNormAct(inner, channels, (1, 1), activation=None)
        self.freq_out = nn.Linear(freq, freq_in)
        self.inner, self.freq = inner, freq

    def zero_states(self, batch: int = 1) -> list[torch.Tensor]:
        return [b.zero_state(batch) for b in self.blocks]

    def forward(self, y: torch.Tensor, states):
        """y [B, T, C, F'], states per block [1, B * F_r, P] -> (same shape, new states)."""
        b, t, c, fp = y.shape
        r = self.conv_in(self.freq_in(y.reshape(b * t, c, 1, fp)))  # [BT, P, 1, F_r]
        r = r.reshape(b, t, self.inner, self.freq).permute(1, 0, 3, 2)  # [T, B, F_r, P]
        new = []
        for blk, h in zip(self.blocks, states):
            r, h = blk(r, h)
            new.append(h)
        r = r.permute(1, 0, 3, 2).reshape(b * t, self.inner, 1, self.freq)
        z = self.freq_out(self.conv_out(r)).reshape(b, t, c, fp)
        return z + y, new


class FastEnhancer(nn.Module):
    def __init__(self, config: nw.FastEnhancerConfig):
        super().__init__()
        cfg = config
        self.config = cfg
        g = lambda name: int(getattr(cfg, name))  # noqa: E731
        self.fft_size = g("fft_size")
        self.bins = self.fft_size // 2 + 1
        c, ks, s = g("channels"), g("stem_kernel"), g("stem_stride")
        n, nla, m, ke = g("encoder_layers"), g("lookahead_layers"), g("lookahead_frames"), \
            g("encoder_kernel")
        nd, kd, w = g("decoder_layers"), g("decoder_kernel"), g("filter_taps")
        nr, p, fr, fh = g("rnnformer_blocks"), g("rnnformer_channels"), g("rnnformer_freq"), \
            g("freq_hidden")
        if s == 0 or (self.fft_size // 2) % s or nd != n or nla > n or w < m + 1:
            raise ValueError("inconsistent FastEnhancer configuration")
        act = nw.Activation(int(cfg.activation))
        self.channels, self.window, self.lookahead = c, w, m
        self.freq = (self.bins - 1) // s  # F'
        self.stem = Conv2dNormAct(2, c, (1, ks), stride_f=s, activation=act)
        self.encoder = nn.ModuleList(
            Conv2dNormAct(c, c, (m + 1, ke), lookahead=m, activation=act) if i < nla
            else Conv2dNormAct(c, c, (1, ke), activation=act) for i in range(n))
        self.rnnformer = RnnFormer(c, self.freq, p, fr, fh, nr)
        self.decoder = nn.ModuleList(
            nn.ModuleList([Conv2dNormAct(2 * c, c, (1, 1), activation=act),
                           Conv2dNormAct(c, c, (1, kd), activation=act)]) for _ in range(nd))
        self.output_merge = Conv2dNormAct(2 * c, c, (1, 1), activation=act)
        self.output_upsampler = Conv2dNormActPixelShuffle(c, 2 * w, (1, ks), upscale=s,
                                                          activation=None, norm=False,
                                                          bias=True)
        self.eval()

    def zero_states(self, batch: int = 1) -> list[torch.Tensor]:
        return self.rnnformer.zero_states(batch)

    def _core(self, win: torch.Tensor, states):
        """win [B, T, 2, F, W] -> (spectra [B, T, 2, F], states)."""
        b, t = win.shape[0], win.shape[1]
        nb, f1, w, m = b * t, self.bins - 1, self.window, self.lookahead
        x = win.reshape(nb, 2, self.bins, w)[:, :, :f1, :]
        y = self.stem(x[..., w - m - 1:].permute(0, 1, 3, 2))  # [N, C, M + 1, F']
        skips = [y]
        for layer in self.encoder:
            y = layer(y)
            skips.append(y)
        skips = [s[:, :, :1] for s in skips]
        z, states = self.rnnformer(skips[-1].reshape(b, t, self.channels, self.freq), states)
        z = z.reshape(nb, self.channels, 1, self.freq)
        for first, second in self.decoder:
            z = second(first(torch.cat([z, skips.pop()], dim=1)))
        z = self.output_merge(torch.cat([z, skips.pop()], dim=1))
        coefs = self.output_upsampler(z).reshape(nb, 2, w, f1).permute(0, 1, 3, 2)
        y = complex_spectrogram_filter(x, coefs)[..., 0]  # [N, 2, F - 1]
        y = torch.cat([y, y.new_zeros(nb, 2, 1)], dim=2)
        return y.reshape(b, t, 2, self.bins), states

    def windows(self, spectra: torch.Tensor) -> torch.Tensor:
        """[B, T, 2, F] -> [B, T, 2, F, W]: window t holds frames t-W+1 .. t (zeros before 0)."""
        b, t, two, f = spectra.shape
        pad = spectra.new_zeros(b, self.window - 1, two, f)
        return torch.cat([pad, spectra], dim=1).unfold(1, self.window, 1)

    def forward(self, spectra: torch.Tensor, states=None):
        """Whole sequences: [B, T, 2, F] -> (enhanced [B, T, 2, F], final states). Output t is
        frame t - M of the input, enhanced."""
        if states is None:
            states = [s.to(spectra.dtype) for s in self.zero_states(spectra.shape[0])]
        return self._core(self.windows(spectra), states)

    def forward_frame(self, window: torch.Tensor, states):
        """One streaming call: window [1, 2, F, W] (oldest frame first) -> ([1, 2, F, 1],
        new states)."""
        y, new = self._core(window.unsqueeze(1), list(states))
        return y.reshape(1, 2, self.bins, 1), new


def parameter_count(net: FastEnhancer) -> int:
    """Trainable values (batch-norm statistics not counted)."""
    return sum(p.numel() for p in net.parameters())


def random_fast_enhancer(config: nw.FastEnhancerConfig, rng=None, gain: float = 1.0,
                         calibrate: bool = True, hop_size: int | None = None) -> FastEnhancer:
    """A reference network with deterministic random weights; with `calibrate`, its batch
    norms are fitted to noise spectra so that its activations follow the input."""
    rng = rng if isinstance(rng, np.random.Generator) else np.random.default_rng(rng)
    net = randomize_(FastEnhancer(config), rng, gain)
    if calibrate:
        hop = hop_size or net.fft_size // 2
        spectra = noise_spectra(net.fft_size, hop, 100, rng)
        calibrate_(net, torch.from_numpy(spectra)[None], rng)
    return net
