"""Oracle cases of the speaker-embedding network, under DIR/titanet/ (written by
`python -m qelmodel.oracle DIR`):

- titanet.qelmodel: a random-weight Enrollment model of the real size (16 kHz, fft 512,
  window 400, hop 160, at most ENROLLMENT_FRAMES frames per call);
- <name>.case: spectra [T, 2, F] and the voiceprint [1, 192] the reference gives for them, for
  several lengths (one frame, a few, the most the model takes);
- invalid/<name>.qelmodel: the model with a sub-block, a residual or a block missing, or a
  weight of the wrong size, which binding must refuse.

Expected values are computed in double precision from single-precision inputs and weights.
"""

from __future__ import annotations

import dataclasses
import os

import numpy as np
import torch

from .casefile import write_case
from .export import export_titanet, write_model
from .reference.dfn import noise_spectra
from .reference.titanet import random_titanet

SAMPLE_RATE, FFT, WINDOW, HOP = 16000, 512, 400, 160
BINS = FFT // 2 + 1
ENROLLMENT_FRAMES = 64
# name -> frames; "one_frame_other" is a second single frame that must give the same voiceprint.
LENGTHS = {"one_frame": 1, "one_frame_other": 1, "two_frames": 2, "frames_37": 37,
           "frames_max": ENROLLMENT_FRAMES}


def reference_model(seed: int = 17):
    """The reference network and its exported Enrollment model."""
    rng = np.random.default_rng(seed)
    net = random_titanet(BINS, noise_spectra(FFT, HOP, 200, rng), rng)
    model = export_titanet(net, sample_rate=SAMPLE_RATE, fft_size=FFT, hop_size=HOP,
                           window_size=WINDOW, enrollment_frames=ENROLLMENT_FRAMES,
                           model_id="titanet-oracle")
    return net, model


def voiceprint(net, spectra: np.ndarray) -> np.ndarray:
    """[T, 2, F] -> [1, 192], computed in double precision."""
    with torch.no_grad():
        return net.double()(torch.from_numpy(np.asarray(spectra, np.float64))).numpy()


def hann(n: int, symmetric: bool = False) -> np.ndarray:
    d = n - 1 if symmetric else n
    if n == 1:
        return np.ones(1)
    return 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n) / d)


def enrollment_spectra(audio: np.ndarray, host_rate: int, model_rate: int = SAMPLE_RATE,
                       fft: int = FFT, window: int = WINDOW, hop: int = HOP) -> np.ndarray:
    """The frames a fresh processor's transform makes of `audio` at `host_rate`: zero history,
    one frame per whole hop, the model's bins only, scaled to the model's fft: [T, 2, F]."""
    n_h, h_h = fft * host_rate // model_rate, hop * host_rate // model_rate
    w_h = min(max(window * host_rate // model_rate, 1), n_h)
    win = np.zeros(n_h)
    start = (n_h - w_h) // 2
    win[start:start + w_h] = hann(w_h)
    frames = len(audio) // h_h
    padded = np.concatenate([np.zeros(n_h - h_h), np.asarray(audio, np.float64)])
    f_m, f_c = fft // 2 + 1, min(fft // 2 + 1, n_h // 2 + 1)
    out = np.zeros((frames, 2, f_m))
    scale = float(np.float32(fft / n_h))
    for t in range(frames):
        spec = np.fft.rfft(padded[t * h_h:t * h_h + n_h] * win)[:f_c] * scale
        out[t, 0, :f_c], out[t, 1, :f_c] = spec.real, spec.imag
    return out


def _drop_sub_block(p):
    blocks = list(p.encoder.blocks)
    blocks[2] = dataclasses.replace(blocks[2], conv_blocks=list(blocks[2].conv_blocks[:2]))
    return dataclasses.replace(p, encoder=dataclasses.replace(p.encoder, blocks=blocks))


def _drop_residual(p):
    blocks = list(p.encoder.blocks)
    blocks[1] = dataclasses.replace(blocks[1], residual=None)
    return dataclasses.replace(p, encoder=dataclasses.replace(p.encoder, blocks=blocks))


def _drop_block(p):
    return dataclasses.replace(p, encoder=dataclasses.replace(
        p.encoder, blocks=list(p.encoder.blocks[:4])))


def _short_projection(p):
    proj = p.projection
    from .tensors import Tensor
    w = np.zeros((191, 6144, 1), np.float32)
    return dataclasses.replace(p, projection=dataclasses.replace(proj, weight=Tensor.standard(w),
                                                                 bias=None))


INVALID = {"missing_sub_block": _drop_sub_block, "missing_residual": _drop_residual,
           "missing_block": _drop_block, "projection_191": _short_projection}


def write_cases(root: str, seed: int = 17) -> list[str]:
    out_dir = os.path.join(root, "titanet")
    os.makedirs(os.path.join(out_dir, "invalid"), exist_ok=True)
    rng = np.random.default_rng(seed)
    net, model = reference_model(seed)
    write_model(model, os.path.join(out_dir, "titanet.qelmodel"))
    written = ["titanet.qelmodel"]
    for name, frames in LENGTHS.items():
        spectra = noise_spectra(FFT, HOP, max(frames, 8), rng)[:frames]
        write_case(os.path.join(out_dir, f"{name}.case"),
                   {"layer": "titanet", "spectra": spectra, "voiceprint": voiceprint(net, spectra)})
        written.append(f"{name}.case")
    for name, change in INVALID.items():
        bad = dataclasses.replace(model, network=change(model.network))
        write_model(bad, os.path.join(out_dir, "invalid", f"{name}.qelmodel"))
        written.append(f"invalid/{name}.qelmodel")
    return written
