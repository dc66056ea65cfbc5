"""Reference layers built from torch primitives, with the engine's arithmetic conventions."""

from __future__ import annotations

import math
from typing import Sequence

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

from ..network import Activation

# 1/sqrt(2) as the engine holds it (single precision), also in double-precision runs.
GELU_FACTOR = float(np.float32(0.70710677))
LEAKY_SLOPE = float(np.float32(0.01))


def activation(x: torch.Tensor, act) -> torch.Tensor:
    """Applies one activation by its index; None leaves x unchanged."""
    if act is None:
        return x
    a = Activation(int(act))
    if a == Activation.ReLU:
        return torch.relu(x)
    if a == Activation.LeakyReLU:
        return torch.where(x > 0, x, LEAKY_SLOPE * x)
    if a == Activation.GELU:
        return (0.5 * x) * (1 + torch.erf(x * GELU_FACTOR))
    if a == Activation.Sigmoid:
        return torch.sigmoid(x)
    if a == Activation.SiLU:
        return x * torch.sigmoid(x)
    if a == Activation.Tanh:
        return torch.tanh(x)
    return x


def _pair(v) -> tuple[int, int]:
    t = tuple(int(x) for x in v)
    if len(t) != 2:
        raise ValueError("expected a (time, frequency) pair")
    return t


class _ConvBlock(nn.Module):
    """Explicit zero padding, main convolution, optional pointwise convolution, optional batch
    normalisation, activation. Subclasses fix the padding and channel layout."""

    def __init__(self, in_channels: int, conv_out: int, kernel, *, stride_f: int, dilation_f: int,
                 groups: int, pointwise: bool, norm: bool, bias: bool, pointwise_bias: bool,
                 act, pad: tuple[int, int, int, int]):
        super().__init__()
        kt, kf = _pair(kernel)
        self.kernel = (kt, kf)
        self.act = None if act is None else Activation(int(act))
        self.pad = pad  # (freq left, freq right, time before, time after)
        self.conv = nn.Conv2d(in_channels, conv_out, (kt, kf), stride=(1, stride_f),
                              dilation=(1, dilation_f), groups=groups, bias=bias)
        self.pointwise = (nn.Conv2d(conv_out, conv_out, 1, bias=pointwise_bias) if pointwise
                          else None)
        self.norm = nn.BatchNorm2d(conv_out, eps=1e-5) if norm else None
        # False: the batch norm keeps its running statistics even in training, an affine map
        # like the engine's; True: it normalises by batch statistics and updates them
        self.train_norm = False
        if self.norm is not None:
            self.norm.eval()

    def train(self, mode: bool = True):
        super().train(mode)
        if self.norm is not None and not (mode and self.train_norm):
            self.norm.eval()
        return self

    def _multiplied(self) -> bool:
        """A grouped convolution of one frame with one input channel per group and several
        outputs each: PyTorch's CPU kernels run it many times slower than the same sum
        written out, most of all backwards."""
        c = self.conv
        return (c.groups > 1 and c.groups == c.in_channels and c.out_channels > c.groups
                and c.kernel_size[0] == 1 and c.dilation == (1, 1) and c.bias is None)

    def _block(self, x: torch.Tensor) -> torch.Tensor:
        if any(self.pad):
            x = F.pad(x, self.pad)
        if self.training and self._multiplied():
            x = _multiplied_conv(x, self.conv.weight, self.conv.stride[1])
        else:
            x = self.conv(x)
        if self.pointwise is not None:
            x = self.pointwise(x)
        if self.norm is not None:
            x = self.norm(x)
        return activation(x, self.act)


def _multiplied_conv(x: torch.Tensor, w: torch.Tensor, stride: int) -> torch.Tensor:
    """F.conv2d(x, w, stride=(1, stride), groups=x.shape[1]) for w [C*m, 1, 1, k]: each input
    channel repeated m times, then k shifted products summed (the same value up to rounding;
    used in training, where its backward is the cheap one)."""
    c, cm, k = x.shape[1], w.shape[0], w.shape[3]
    span = stride * ((x.shape[3] - k) // stride) + 1  # input columns behind the outputs
    xr = x.repeat_interleave(cm // c, dim=1)
    taps = w.reshape(cm, k).t().reshape(k, 1, cm, 1, 1)
    return sum(xr[..., j:j + span:stride] * taps[j] for j in range(k))


class Conv2dNormAct(_ConvBlock):
    """[B, Cin, T, F] -> [B, Cout, T', F']: time padding kernel_t-1-lookahead before and
    lookahead after (pad_time), centred frequency padding (pad_freq, left the smaller half),
    grouped + pointwise convolution when separable and the kernel is not 1x1."""

    def __init__(self, in_channels: int, out_channels: int, kernel: Sequence[int], *,
                 lookahead: int = 0, stride_f: int = 1, dilation_f: int = 1,
                 activation=Activation.ReLU, pad_freq: bool = True, pad_time: bool = True,
                 separable: bool = False, norm: bool = True, bias: bool = False,
                 pointwise_bias: bool = False):
        kt, kf = _pair(kernel)
        if activation is not None and Activation(int(activation)) == Activation.LeakyReLU:
            raise ValueError("LeakyReLU activation is not supported in Conv2dNormAct")
        fl = fr = tb = ta = 0
        if pad_freq:
            total = (kf - 1) * dilation_f
            fl, fr = total // 2, total - total // 2
        if pad_time:
            if lookahead > kt - 1:
                raise ValueError("lookahead must be below the time kernel")
            tb, ta = kt - 1 - lookahead, lookahead
        groups = math.gcd(in_channels, out_channels) if separable else 1
        grouped = groups > 1 and (kt, kf) != (1, 1)
        super().__init__(in_channels, out_channels, (kt, kf), stride_f=stride_f,
                         dilation_f=dilation_f, groups=groups if grouped else 1,
                         pointwise=grouped, norm=norm, bias=bias,
                         pointwise_bias=pointwise_bias, act=activation, pad=(fl, fr, tb, ta))
        self.in_channels, self.out_channels = in_channels, out_channels
        self.lookahead, self.stride_f, self.dilation_f = lookahead, stride_f, dilation_f
        self.pad_freq, self.pad_time, self.separable = pad_freq, pad_time, separable

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return self._block(x)


class Conv2dNormActPixelShuffle(_ConvBlock):
    """[B, Cin, T, F] -> [B, C, T, F*r]: the convolution block produces C*r channels (grouped
    gcd(Cin, C*r) ways plus a pointwise C*r -> C*r convolution when separable), then output
    channel c at frequency f*r + k takes channel k*C + c at frequency f."""

    def __init__(self, in_channels: int, out_channels: int, kernel: Sequence[int], *,
                 upscale: int = 2, activation=Activation.ReLU, separable: bool = False,
                 norm: bool = True, bias: bool = False, pointwise_bias: bool = False):
        kt, kf = _pair(kernel)
        if activation is not None and Activation(int(activation)) not in (Activation.ReLU,
                                                                          Activation.SiLU):
            raise ValueError("Unsupported activation")
        conv_out = out_channels * upscale
        groups = math.gcd(in_channels, conv_out) if separable else 1
        grouped = groups > 1 and (kt, kf) != (1, 1)
        super().__init__(in_channels, conv_out, (kt, kf), stride_f=1, dilation_f=1,
                         groups=groups if grouped else 1, pointwise=grouped, norm=norm,
                         bias=bias, pointwise_bias=pointwise_bias, act=activation,
                         pad=((kf - 1) // 2, kf - 1 - (kf - 1) // 2, kt - 1, 0))
        self.in_channels, self.out_channels, self.upscale = in_channels, out_channels, upscale
        self.separable = separable

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        y = self._block(x)  # [B, C*r, T, F]
        b, cr, t, f = y.shape
        c = self.out_channels
        y = y.permute(0, 2, 3, 1).reshape(b, t, f * self.upscale, c)
        return y.permute(0, 3, 1, 2)


class GroupedLinear(nn.Module):
    """Block-diagonal linear layer: group g maps input columns [g*in_g, (g+1)*in_g) to output
    columns [g*out_g, (g+1)*out_g)."""

    def __init__(self, in_features: int, out_features: int, groups: int, bias: bool = False):
        super().__init__()
        if not 1 <= groups <= 8 or in_features % groups or out_features % groups:
            raise ValueError(f"{groups} groups do not split {in_features} -> {out_features}")
        self.in_features, self.out_features, self.groups = in_features, out_features, groups
        self.layers = nn.ModuleList(nn.Linear(in_features // groups, out_features // groups,
                                              bias=bias) for _ in range(groups))

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        if x.dim() not in (2, 3):
            raise ValueError(f"{x.dim()}-dimensional inputs are not supported")
        parts = torch.split(x, self.in_features // self.groups, dim=-1)
        return torch.cat([lin(p) for lin, p in zip(self.layers, parts)], dim=-1)


class SqueezedGru(nn.Module):
    """Grouped input projection (+ReLU), batch-first GRU, optional grouped output projection
    (+ReLU). The state is explicit: forward(x, h) -> (y, h_new), h [layers, B, hidden]."""

    def __init__(self, input_size: int, hidden_size: int, num_layers: int, groups: int,
                 output: int | None = None, gru_bias: bool = True, relu: bool = True,
                 linear_bias: bool = False):
        super().__init__()
        self.input_size, self.hidden_size, self.num_layers = input_size, hidden_size, num_layers
        self.groups, self.output_size, self.relu, self.gru_bias = groups, output, relu, gru_bias
        self.input = GroupedLinear(input_size, hidden_size, groups, linear_bias)
        self.gru = nn.GRU(hidden_size, hidden_size, num_layers, bias=gru_bias, batch_first=True)
        self.output = (GroupedLinear(hidden_size, output, groups, linear_bias)
                       if output is not None else None)

    def zero_state(self, batch: int = 1, dtype=None) -> torch.Tensor:
        dtype = dtype or self.gru.weight_hh_l0.dtype
        return torch.zeros(self.num_layers, batch, self.hidden_size, dtype=dtype)

    def forward(self, x: torch.Tensor, h: torch.Tensor | None = None):
        y = self.input(x)
        if self.relu:
            y = torch.relu(y)
        if h is None:
            h = self.zero_state(x.shape[0], x.dtype)
        y, h = self.gru(y, h)
        if self.output is not None:
            y = self.output(y)
            if self.relu:
                y = torch.relu(y)
        return y, h


def complex_spectrogram_filter(spec: torch.Tensor, coefs: torch.Tensor) -> torch.Tensor:
    """spec [N, 2, F, K], coefs [N, 2, F, K'] (K' >= K) -> [N, 2, F, 1]: a complex multiply-sum
    over the K taps of spec."""
    if spec.dim() != 4:
        raise ValueError("spec must be rank 4")
    k = spec.shape[-1]
    if coefs.shape[-1] < k:
        raise ValueError("coefs must provide at least as many taps as spec")
    c = coefs[..., :k]
    sr, si, cr, ci = spec[:, 0], spec[:, 1], c[:, 0], c[:, 1]
    re = (sr * cr - si * ci).sum(-1)
    im = (si * cr + sr * ci).sum(-1)
    return torch.stack([re, im], dim=1).unsqueeze(-1)


class FilmFusion(nn.Module):
    """Feature-wise modulation by a speaker vector: h = SiLU(W1 s + b1), [gamma; beta] =
    W2 h + b2, out = (1 + gamma) * x + beta. hidden None: the first kind (S -> S -> 2D)."""

    def __init__(self, feature_size: int, speaker_size: int, hidden_size: int | None = None):
        super().__init__()
        mid = speaker_size if hidden_size is None else hidden_size
        self.feature_size, self.speaker_size, self.hidden_size = (feature_size, speaker_size,
                                                                  hidden_size)
        self.first = nn.Linear(speaker_size, mid)
        self.second = nn.Linear(mid, 2 * feature_size)

    def forward(self, x: torch.Tensor, speaker: torch.Tensor) -> torch.Tensor:
        s = speaker.reshape(-1, self.speaker_size)
        h = self.first(s)
        h = h * torch.sigmoid(h)
        gb = self.second(h)
        d = self.feature_size
        gamma, beta = gb[:, :d].unsqueeze(1), gb[:, d:].unsqueeze(1)
        return (1 + gamma) * x + beta
