"""Reference speaker-embedding network: log-mel features, five Jasper blocks with
squeeze-and-excitation, attentive statistics pooling and a unit-length projection."""

from __future__ import annotations

import numpy as np
import torch
import torch.nn as nn

from .dfn import randomize_

# The fixed architecture: (in, out, sub-blocks, kernel, dilation, residual) per block.
BLOCKS = ((80, 1024, 1, 3, 1, False), (1024, 1024, 3, 7, 1, True), (1024, 1024, 3, 11, 1, True),
          (1024, 1024, 3, 15, 1, True), (1024, 3072, 1, 1, 1, False))
MEL_BANDS = 80
CHANNELS = 3072
ATTENTION = 128
EMBEDDING = 192
SE_REDUCTION = 8
JASPER_EPS = 0.001
POOL_EPS = 1e-5
VARIANCE_FLOOR = 1e-10
LOG_GUARD = 2.0 ** -24
LN10 = float(np.float32(2.3025851))


class SubBlock(nn.Module):
    def __init__(self, ch: int, out: int, kernel: int, dilation: int):
        super().__init__()
        self.depthwise = nn.Conv1d(ch, ch, kernel, groups=ch, dilation=dilation,
                                   padding=(kernel - 1) * dilation // 2)
        self.pointwise = nn.Conv1d(ch, out, 1)
        self.norm = nn.BatchNorm1d(out, eps=JASPER_EPS)

    def forward(self, x):
        return self.norm(self.pointwise(self.depthwise(x)))


class JasperBlock(nn.Module):
    def __init__(self, cin: int, cout: int, subs: int, kernel: int, dilation: int, residual: bool):
        super().__init__()
        self.subs = nn.ModuleList(SubBlock(cin if j == 0 else cout, cout, kernel, dilation)
                                  for j in range(subs))
        self.se_first = nn.Linear(cout, cout // SE_REDUCTION)
        self.se_second = nn.Linear(cout // SE_REDUCTION, cout)
        self.res_conv = nn.Conv1d(cin, cout, 1) if residual else None
        self.res_norm = nn.BatchNorm1d(cout, eps=JASPER_EPS) if residual else None

    def forward(self, x):
        y = x
        for j, s in enumerate(self.subs):
            y = s(y)
            if j + 1 < len(self.subs):
                y = torch.relu(y)
        s = y.mean(dim=2)
        g = torch.sigmoid(self.se_second(torch.relu(self.se_first(s))))
        y = y * g[:, :, None]
        if self.res_conv is not None:
            y = y + self.res_norm(self.res_conv(x))
        return torch.relu(y)


class TitaNet(nn.Module):
    def __init__(self, bins: int, mel_fb: np.ndarray | None = None):
        super().__init__()
        fb = np.zeros((1, MEL_BANDS, bins), np.float32) if mel_fb is None else mel_fb
        self.register_buffer("mel_fb", torch.from_numpy(np.asarray(fb, np.float32).copy()))
        self.blocks = nn.ModuleList(JasperBlock(*b) for b in BLOCKS)
        self.att_conv1 = nn.Conv1d(3 * CHANNELS, ATTENTION, 1)
        self.att_norm = nn.BatchNorm1d(ATTENTION, eps=POOL_EPS)
        self.att_conv2 = nn.Conv1d(ATTENTION, CHANNELS, 1)
        self.pool_norm = nn.BatchNorm1d(2 * CHANNELS, eps=POOL_EPS)
        self.projection = nn.Conv1d(2 * CHANNELS, EMBEDDING, 1)

    def features(self, spectra: torch.Tensor) -> torch.Tensor:
        """spectra [T, 2, F] -> normalised log-mel features [1, M, T]."""
        re, im = spectra[:, 0].T, spectra[:, 1].T  # [F, T]
        power = torch.sqrt(re * re + im * im) ** 2
        mel = self.mel_fb[0].to(power.dtype) @ power
        x = torch.log10(mel + LOG_GUARD) * LN10
        if x.shape[1] == 1:
            return torch.zeros_like(x)[None]
        mean = x.mean(dim=1, keepdim=True)
        std = x.std(dim=1, keepdim=True) + 1e-5
        return ((x - mean) / std)[None]

    def encode(self, spectra: torch.Tensor) -> torch.Tensor:
        x = self.features(spectra)
        for b in self.blocks:
            x = b(x)
        return x

    def pool(self, x: torch.Tensor) -> torch.Tensor:
        t = x.shape[2]
        mu = x.mean(dim=2, keepdim=True)
        sigma = ((x - mu) ** 2).mean(dim=2, keepdim=True).clamp_min(VARIANCE_FLOOR).sqrt()
        cat = torch.cat([x, mu.expand(-1, -1, t), sigma.expand(-1, -1, t)], dim=1)
        a = torch.tanh(self.att_norm(torch.relu(self.att_conv1(cat))))
        alpha = torch.softmax(self.att_conv2(a), dim=2)
        mean = (alpha * x).sum(dim=2)
        std = (alpha * (x - mean[:, :, None]) ** 2).sum(dim=2).clamp_min(VARIANCE_FLOOR).sqrt()
        return torch.cat([mean, std], dim=1)[:, :, None]

    def forward(self, spectra: torch.Tensor) -> torch.Tensor:
        """spectra [T, 2, F] -> voiceprint [1, 192] (unit length unless the projection is 0)."""
        z = self.projection(self.pool_norm(self.pool(self.encode(spectra))))[:, :, 0]
        n = z.double().pow(2).sum().sqrt()
        if torch.isfinite(n) and n != 0:
            z = (z.double() / n).to(z.dtype)
        return z


def fit_batch_norms_(net: TitaNet, spectra: torch.Tensor, rng) -> TitaNet:
    """Running statistics from what every batch norm sees on `spectra` (slightly perturbed), so
    random weights keep activations near unit scale through all blocks."""
    def pre_hook(mod, inputs):
        x = inputs[0]
        mean, var = x.mean(dim=(0, 2)), x.var(dim=(0, 2), unbiased=False)
        ch = mean.shape[0]
        with torch.no_grad():
            mod.running_mean.copy_(mean + var.clamp_min(1e-8).sqrt() * torch.from_numpy(
                0.1 * rng.standard_normal(ch)).to(x.dtype))
            mod.running_var.copy_(var.clamp_min(1e-4) * torch.from_numpy(
                rng.uniform(0.8, 1.25, ch)).to(x.dtype))
            mod.weight.copy_(torch.from_numpy(rng.uniform(0.7, 1.3, ch)).to(x.dtype))
            mod.bias.copy_(torch.from_numpy(rng.uniform(-0.2, 0.2, ch)).to(x.dtype))

    hooks = [m.register_forward_pre_hook(pre_hook) for m in net.modules()
             if isinstance(m, nn.BatchNorm1d)]
    try:
        with torch.no_grad():
            net(spectra)
    finally:
        for h in hooks:
            h.remove()
    # Single-precision values, as the container stores them.
    with torch.no_grad():
        for p in list(net.parameters()) + list(net.buffers()):
            p.copy_(p.to(torch.float32))
    return net


def random_titanet(bins: int, spectra: np.ndarray, rng=None) -> TitaNet:
    """Deterministic random weights (torch's default scale), a non-negative random filterbank,
    batch norms fitted to `spectra` [T, 2, F]."""
    rng = rng if isinstance(rng, np.random.Generator) else np.random.default_rng(rng)
    fb = rng.uniform(0.0, 1.0, (1, MEL_BANDS, bins)).astype(np.float32)
    net = randomize_(TitaNet(bins, fb), rng).eval()
    return fit_batch_norms_(net, torch.from_numpy(np.asarray(spectra, np.float32)), rng)
