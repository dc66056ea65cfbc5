"""Reference DFN-VAD detector: the DeepFilterNet encoder and VAD head without the decoders.

Two forms over the same modules:
- `forward(spectra [B, T, 2, F], state=None)` processes whole sequences: windows are built by
  shifting each spectrum in (zeros before the first) and the GRU runs over the sequence.
  Probability t is that of frame t - lookahead_frames.
- `forward_frame(window [1, 2, F, W], state)` is one streaming call with the GRU state as an
  explicit tensor, returning (probability [1, 1], new state).
"""

from __future__ import annotations

import numpy as np
import torch
import torch.nn as nn

from .. import network as nw
from .dfn import DfnEncoder, DfnVadHead, frame_windows, randomized_


class DfnVad(nn.Module):
    def __init__(self, config: nw.DfnVadConfig, erb_fb: np.ndarray | None = None):
        super().__init__()
        cfg = config
        self.config = cfg
        self.fft_size, self.hop_size = int(cfg.fft_size), int(cfg.hop_size)
        self.bins = self.fft_size // 2 + 1
        self.window = int(cfg.window_frames)
        self.lookahead_frames = int(cfg.lookahead_frames)
        self.conv_lookahead = int(cfg.conv_lookahead)
        if not 0 <= self.lookahead_frames < self.window:
            raise ValueError("lookahead_frames must be below window_frames")
        if self.conv_lookahead > self.lookahead_frames:
            raise ValueError("conv_lookahead must not exceed lookahead_frames")
        self.frame_index = self.window - 1 - self.lookahead_frames
        h = int(cfg.emb_hidden)
        self.encoder = DfnEncoder(
            fft_size=self.fft_size, hop_size=self.hop_size, erb_bands=int(cfg.erb_bands),
            df_bins=int(cfg.df_bins), window=self.window,
            input_end=self.conv_lookahead + self.window - self.lookahead_frames,
            input_kernel=cfg.input_kernel, conv_kernel=cfg.conv_kernel,
            channels=int(cfg.conv_channels), separable=bool(cfg.separable), hidden=h,
            gru_layers=int(cfg.enc_gru_layers), groups=int(cfg.linear_groups), erb_fb=erb_fb)
        self.vad_head = DfnVadHead(cfg.vad, h)
        self.eval()

    @property
    def erb_fb(self) -> torch.Tensor:
        return self.encoder.erb_fb

    def zero_state(self, batch: int = 1) -> torch.Tensor:
        return self.encoder.zero_state(batch)

    def _core(self, win: torch.Tensor, state: torch.Tensor):
        """win [B, T, 2, F, W] -> (probabilities [B, T], state)."""
        *_, emb, h = self.encoder(win, state)
        return self.vad_head(emb), h

    def forward(self, spectra: torch.Tensor, state: torch.Tensor | None = None):
        """[B, T, 2, F] -> (probabilities [B, T], final GRU state)."""
        if state is None:
            state = self.zero_state(spectra.shape[0])
        return self._core(frame_windows(spectra, self.window), state)

    def forward_frame(self, window: torch.Tensor, state: torch.Tensor):
        """One streaming call: window [1, 2, F, W] (oldest frame first) -> (probability [1, 1],
        new state)."""
        return self._core(window.unsqueeze(1), state)


def random_dfn_vad(config: nw.DfnVadConfig, rng=None, gain: float = 1.7,
                   calibrate: bool = True) -> DfnVad:
    """A reference detector with deterministic random weights; with `calibrate`, its batch
    norms are fitted to noise spectra so that its probability follows the input."""
    return randomized_(DfnVad(config), rng, gain, calibrate)
