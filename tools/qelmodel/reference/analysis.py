"""Reference analysis networks: the observability U-Net and the audio-insight CRNN, both ending
in two attention-pooling heads.

`forward(spectra [T, F, 2])` takes the buffered complex frames (real, imaginary per bin,
oldest frame first) and returns the raw record of ten values: the first head's leading three
outputs, then the second head's leading seven.
"""

from __future__ import annotations

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

from .. import network as nw
from .dfn import randomize_
from .layers import LEAKY_SLOPE, activation

NORM_EPS = 1e-5


def magnitudes(spectra: torch.Tensor) -> torch.Tensor:
    """[T, F, 2] -> [T, F]: sqrt(re^2 + im^2), nothing else."""
    return torch.sqrt(spectra[..., 0] ** 2 + spectra[..., 1] ** 2)


class AttentionPool(nn.Module):
    """Layer norm over features (weight and bias each optional), tempered softmax attention
    over time on the normalised steps, then hidden layers and the output layer."""

    def __init__(self, features: int, head: nw.AudioInsightCrnnHeadConfig, outputs: int, *,
                 norm_weight: bool = True, norm_bias: bool = True):
        super().__init__()
        self.features = features
        self.norm_weight = nn.Parameter(torch.ones(features)) if norm_weight else None
        self.norm_bias = nn.Parameter(torch.zeros(features)) if norm_bias else None
        self.attention = nn.Linear(features, 1)
        sizes = []
        for s in head.hidden_sizes:
            if s is None:
                break
            sizes.append(int(s))
        self.hidden = nn.ModuleList()
        prev = features
        for s in sizes:
            self.hidden.append(nn.Linear(prev, s))
            prev = s
        self.output = nn.Linear(prev, outputs)
        self.hidden_activation = nw.Activation(int(head.hidden_activation))
        self.output_activation = nw.Activation(int(head.output_activation))
        self.temperature = float(np.float32(head.temperature))

    def forward(self, x: torch.Tensor) -> torch.Tensor:  # [T, D] -> [outputs]
        xn = F.layer_norm(x, (self.features,), self.norm_weight, self.norm_bias, NORM_EPS)
        logits = self.attention(xn)[:, 0] / self.temperature
        w = torch.softmax(logits, dim=0)
        y = (w[:, None] * xn).sum(dim=0)
        for lin in self.hidden:
            y = activation(lin(y), self.hidden_activation)
        return activation(self.output(y), self.output_activation)


def _heads_record(h1: torch.Tensor, h2: torch.Tensor) -> torch.Tensor:
    return torch.cat([h1[:3], h2[:7]])


class UnetBlock(nn.Module):
    def __init__(self, in_channels: int, out_channels: int, kernel):
        super().__init__()
        kt, kf = (int(v) for v in kernel)
        pad = (kt // 2, kf // 2)
        self.conv1 = nn.Conv2d(in_channels, out_channels, (kt, kf), padding=pad)
        self.norm1 = nn.BatchNorm2d(out_channels, eps=NORM_EPS)
        self.conv2 = nn.Conv2d(out_channels, out_channels, (kt, kf), padding=pad)
        self.norm2 = nn.BatchNorm2d(out_channels, eps=NORM_EPS)

    def forward(self, x):
        x = F.leaky_relu(self.norm1(self.conv1(x)), LEAKY_SLOPE)
        return F.leaky_relu(self.norm2(self.conv2(x)), LEAKY_SLOPE)


class ObservabilityUnet(nn.Module):
    def __init__(self, config: nw.ObservabilityUnetConfig, head_1: nw.AudioInsightCrnnHeadConfig,
                 head_2: nw.AudioInsightCrnnHeadConfig, *, norms=((True, True), (True, True)),
                 unused_stages: int = 0):
        super().__init__()
        self.config, self.head_1_config, self.head_2_config = config, head_1, head_2
        c, k = int(config.base_channels), tuple(int(v) for v in config.conv_kernel)
        applied = min(int(config.encoder_stages), 3)
        self.stages = nn.ModuleList()
        prev = 1
        for s in range(applied):
            self.stages.append(UnetBlock(prev, c * 2 ** s, k))
            prev = c * 2 ** s
        # Stored beyond the configured count and never applied.
        self.unused = nn.ModuleList(UnetBlock(prev, prev, k) for _ in range(unused_stages))
        d = c * 2 ** applied
        self.bottleneck = UnetBlock(prev, d, k)
        width = int(config.fft_size) // 2 + 1
        for _ in range(applied):
            width //= 2
        self.linear = nn.Linear(width, 1)
        self.head_1 = AttentionPool(d, head_1, int(config.head_1_outputs),
                                    norm_weight=norms[0][0], norm_bias=norms[0][1])
        self.head_2 = AttentionPool(d, head_2, int(config.head_2_outputs),
                                    norm_weight=norms[1][0], norm_bias=norms[1][1])

    def forward(self, spectra: torch.Tensor) -> torch.Tensor:
        x = magnitudes(spectra)[None, None]  # [1, 1, T, F]
        for stage in self.stages:
            x = F.max_pool2d(stage(x), 2, 2)
        x = self.linear(self.bottleneck(x))[..., 0]  # [1, D, T']
        seq = x[0].transpose(0, 1)  # [T', D]
        return _heads_record(self.head_1(seq), self.head_2(seq))


class AudioInsightCrnn(nn.Module):
    def __init__(self, config: nw.AudioInsightCrnnConfig, head_1: nw.AudioInsightCrnnHeadConfig,
                 head_2: nw.AudioInsightCrnnHeadConfig, *, norms=((True, True), (True, True)),
                 unused_gru_layers: int = 0):
        super().__init__()
        self.config, self.head_1_config, self.head_2_config = config, head_1, head_2
        c1, c2, c3 = int(config.channels_1), int(config.channels_2), int(config.channels_3)
        kt, kf = (int(v) for v in config.conv_kernel)
        self.pools = [tuple(int(v) for v in p) for p in (config.pool_1, config.pool_2,
                                                          config.pool_3)]
        chans = [(1, c1), (c1, c2), (c2, c3), (c3, c3), (c3, c3), (c3, c3)]
        self.convs, self.norms = nn.ModuleList(), nn.ModuleList()
        for i, (ci, co) in enumerate(chans):
            kernel = (kt, self.pools[2][1]) if i == 5 else (kt, kf)
            pad = (kt // 2, 0) if i == 5 else (kt // 2, kf // 2)
            self.convs.append(nn.Conv2d(ci, co, kernel, padding=pad))
            self.norms.append(nn.BatchNorm2d(co, eps=NORM_EPS))
        d = int(config.gru_hidden)
        self.gru = nn.GRU(c3 * self.pools[2][0], d, int(config.gru_layers))
        # Stored after the configured layers and never applied.
        self.unused_gru = nn.GRU(d, d, unused_gru_layers) if unused_gru_layers else None
        self.head_1 = AttentionPool(d, head_1, int(config.head_1_outputs),
                                    norm_weight=norms[0][0], norm_bias=norms[0][1])
        self.head_2 = AttentionPool(d, head_2, int(config.head_2_outputs),
                                    norm_weight=norms[1][0], norm_bias=norms[1][1])

    def segments(self, mags: torch.Tensor) -> torch.Tensor:  # [T, F] -> [S, 1, L, F]
        L, H = int(self.config.segment_length), int(self.config.segment_hop)
        T = mags.shape[0]
        S = 1 if T <= L else 1 + -(-(T - L) // H)
        out = mags.new_zeros((S, 1, L, mags.shape[1]))
        for s in range(S):
            part = mags[s * H:s * H + L]
            out[s, 0, :part.shape[0]] = part
        return out

    def forward(self, spectra: torch.Tensor) -> torch.Tensor:
        x = self.segments(magnitudes(spectra))
        for i, (conv, norm) in enumerate(zip(self.convs, self.norms)):
            x = torch.relu(norm(conv(x)))
            if i in (0, 1, 3):
                x = F.adaptive_max_pool2d(x, self.pools[{0: 0, 1: 1, 3: 2}[i]])
        seq = x.reshape(x.shape[0], 1, -1)  # channel-major per segment
        out, _ = self.gru(seq)  # zero initial state
        seq = out[:, 0]
        return _heads_record(self.head_1(seq), self.head_2(seq))


def fit_batch_norms_(net: nn.Module, spectra: torch.Tensor, rng) -> nn.Module:
    """Running statistics from what every batch norm sees on `spectra` (slightly perturbed), so
    random weights give activations that follow the input instead of saturating."""
    hooks = []

    def pre_hook(mod, inputs):
        x = inputs[0]
        dims = [0] + list(range(2, x.dim()))
        mean, var = x.mean(dim=dims), x.var(dim=dims, unbiased=False)
        ch = mean.shape[0]
        with torch.no_grad():
            mod.running_mean.copy_(mean + var.clamp_min(1e-8).sqrt() * torch.from_numpy(
                0.1 * rng.standard_normal(ch)).to(x.dtype))
            mod.running_var.copy_(var.clamp_min(1e-4) * torch.from_numpy(
                rng.uniform(0.8, 1.25, ch)).to(x.dtype))

    hooks = [m.register_forward_pre_hook(pre_hook) for m in net.modules()
             if isinstance(m, nn.BatchNorm2d)]
    try:
        with torch.no_grad():
            net(spectra)
    finally:
        for h in hooks:
            h.remove()
    return net


def randomize_heads_(net: nn.Module, rng) -> None:
    for head in (net.head_1, net.head_2):
        with torch.no_grad():
            if head.norm_weight is not None:
                head.norm_weight.copy_(torch.from_numpy(
                    rng.uniform(0.5, 1.5, head.features).astype(np.float32)))
            if head.norm_bias is not None:
                head.norm_bias.copy_(torch.from_numpy(
                    rng.uniform(-0.3, 0.3, head.features).astype(np.float32)))


def random_analysis_net(net: nn.Module, spectra: np.ndarray, rng=None,
                        gain: float = 1.5) -> nn.Module:
    """Deterministic random weights with batch norms fitted to `spectra` [T, F, 2]."""
    rng = rng if isinstance(rng, np.random.Generator) else np.random.default_rng(rng)
    randomize_(net, rng, gain)
    randomize_heads_(net, rng)
    fit_batch_norms_(net.eval(), torch.from_numpy(np.asarray(spectra, np.float32)), rng)
    # Single-precision statistics, as the container stores them.
    for m in net.modules():
        if isinstance(m, nn.BatchNorm2d):
            with torch.no_grad():
                m.running_mean.copy_(m.running_mean.to(torch.float32))
                m.running_var.copy_(m.running_var.to(torch.float32))
    return net.eval()
