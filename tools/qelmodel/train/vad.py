"""The 16 kHz detector task: a `DfnVad` trained on synthesised mixtures.

The speech is a 16 kHz corpus of `qelmodel.data` (text-to-speech voices with pitch, tempo, EQ
and level augmentation); the mixer lays utterances out with pauses, sometimes in a room, in
one or two noises at a random SNR and level. Labels: with `labels: "silero"` (the default),
silero-vad's decision on each 10 ms of the clean utterance (its packaged ONNX model, training
and evaluation only, cached beside the corpus as `silero.u8`); with `"energy"`, the corpus's
own alignment. Loss: binary cross entropy of the probability against the label of the span
the engine reports it for.
"""

from __future__ import annotations

import importlib.util
import os
from pathlib import Path

import numpy as np
import torch
import torch.nn.functional as F

from .. import export as ex
from ..data import Corpus, Mixer
from ..reference.dfn_vad import DfnVad
from .enhance import spectra
from .loop import TrainConfig

RATE, HOP = 16000, 160


class Silero:
    """silero-vad's packaged ONNX model on 512-sample chunks of 16 kHz audio, with its 64
    samples of context, one thread."""

    CHUNK, CONTEXT = 512, 64

    def __init__(self):
        import onnxruntime as ort

        spec = importlib.util.find_spec("silero_vad")
        if spec is None:
            raise RuntimeError("silero labels need `pip install onnxruntime` and "
                               "`pip install --no-deps silero-vad`")
        options = ort.SessionOptions()
        options.intra_op_num_threads = 1
        options.inter_op_num_threads = 1
        self.session = ort.InferenceSession(
            str(Path(spec.origin).parent / "data" / "silero_vad.onnx"), options,
            providers=["CPUExecutionProvider"])

    def chunk_probabilities(self, audio: np.ndarray) -> np.ndarray:
        """Speech probability of each whole chunk."""
        state = np.zeros((2, 1, 128), np.float32)
        context = np.zeros((1, self.CONTEXT), np.float32)
        sr = np.array(RATE, np.int64)
        out = np.empty(len(audio) // self.CHUNK, np.float32)
        for i in range(len(out)):
            x = np.concatenate([context, audio[None, i * self.CHUNK:(i + 1) * self.CHUNK]],
                               axis=1).astype(np.float32)
            prob, state = self.session.run(None, {"input": x, "state": state, "sr": sr})
            out[i] = prob[0, 0]
            context = x[:, -self.CONTEXT:]
        return out

    def hop_probabilities(self, audio: np.ndarray, hop: int = HOP) -> np.ndarray:
        """Per span [k * hop, (k + 1) * hop): the probability of the chunk holding its middle
        (0 past the last whole chunk)."""
        chunks = np.append(self.chunk_probabilities(audio), np.float32(0))
        middles = np.arange(len(audio) // hop) * hop + hop // 2
        return chunks[np.minimum(middles // self.CHUNK, len(chunks) - 1)]


def silero_labels(corpus: Corpus, folder: str) -> np.ndarray:
    """Per 10 ms frame of the corpus, 1 where silero-vad finds speech in the clean utterance;
    cached in `folder`."""
    cache = os.path.join(folder, "silero.u8")
    if os.path.exists(cache):
        return np.fromfile(cache, dtype=np.uint8)
    silero = Silero()
    labels = np.zeros_like(corpus.labels)
    for e in corpus.index:
        x = corpus.audio[e["offset"]:e["offset"] + e["length"]].astype(np.float32) / 32767
        f0 = e["offset"] // HOP
        labels[f0:f0 + e["length"] // HOP] = silero.hop_probabilities(x) > 0.5
    labels.tofile(cache + ".tmp")
    os.replace(cache + ".tmp", cache)
    return labels


def reported_span_offset(net: DfnVad) -> int:
    """Output t of `spectra` frames (frame t ends at sample (t + 2) * hop, the engine's frame
    after hop t + 1) describes span t + 1 - delay / hop: the engine places each probability
    at the start of the frame it classifies (prediction delay fft - hop + lookahead x hop)."""
    delay = net.fft_size - net.hop_size + net.lookahead_frames * net.hop_size
    return 1 - delay // net.hop_size


def span_targets(speech: np.ndarray, frames: int, offset: int) -> np.ndarray:
    """Per output frame t, the label of span t + offset (0 outside the example)."""
    t = np.arange(frames) + offset
    ok = (t >= 0) & (t < len(speech))
    out = np.zeros(frames, np.float32)
    out[ok] = speech[t[ok]]
    return out


def f1(decisions: np.ndarray, reference: np.ndarray) -> float:
    tp = float(np.sum(decisions & reference))
    return 2 * tp / max(float(np.sum(decisions) + np.sum(reference)), 1.0)


class VadTask:
    name = "vad"

    def __init__(self):
        self.mixer = None
        self.validation_mixer = None

    def setup(self, cfg: TrainConfig) -> None:
        t = cfg.task
        corpus = Corpus.load(t["corpus_dir"])
        if corpus.rate != RATE:
            raise ValueError(f"the detector trains at {RATE} Hz; the corpus is at {corpus.rate}")
        if t.get("labels", "silero") == "silero":
            corpus.labels = silero_labels(corpus, t["corpus_dir"])
        train, held = corpus.split(t.get("holdout", 0.05))
        noise, rir = t.get("noise_files", []), t.get("rir_files", [])
        bank = dict(noise_bank=t.get("noise_bank_dir"), bank_p=t.get("bank_p", 0.6),
                    bank_weights=t.get("bank_weights"))
        self.mixer = Mixer(corpus, train, noise_files=noise, rir_files=rir,
                           snr_db=tuple(t.get("snr_db", (-5.0, 25.0))),
                           reverb_p=t.get("reverb_p", 0.2),
                           level_db=tuple(t.get("level_db", (-40.0, -12.0))), **bank)
        # Validation hears held-out speech at 5 dB, dry, always with speech.
        self.validation_mixer = Mixer(corpus, held, noise_files=noise, snr_db=(5.0, 5.0),
                                      reverb_p=0.0, noise_only_p=0.0, clean_p=0.0, **bank)

    def config(self, cfg: TrainConfig):
        return ex.vad_full_config(RATE, **{**ex.VAD_PRESETS[cfg.task.get("preset", "small")],
                                           **cfg.task.get("overrides", {})})

    def network(self, cfg: TrainConfig) -> torch.nn.Module:
        torch.manual_seed(cfg.seed)
        return DfnVad(self.config(cfg))

    def batch(self, rng: np.random.Generator, cfg: TrainConfig, validation: bool):
        mixer = self.validation_mixer if validation else self.mixer
        exs = [mixer.example(rng, cfg.seconds) for _ in range(cfg.batch)]
        return (torch.from_numpy(np.stack([e.noisy for e in exs])),
                np.stack([e.speech for e in exs]))

    def loss(self, net, batch):
        noisy, speech = batch
        prob, _ = net(spectra(noisy, net.fft_size, net.hop_size))
        offset = reported_span_offset(net)
        frames = prob.shape[1]
        target = torch.from_numpy(np.stack([span_targets(s, frames, offset) for s in speech]))
        keep = slice(max(-offset, 0), None)  # outputs before the first span have no label
        bce = F.binary_cross_entropy(prob[:, keep].clamp(1e-6, 1 - 1e-6), target[:, keep])
        score = f1(prob[:, keep].detach().numpy() > 0.5, target[:, keep].numpy() > 0.5)
        return bce, dict(f1=score)

    def export(self, net, cfg: TrainConfig, path: str, summary: dict) -> None:
        t = cfg.task
        model = ex.export_dfn_vad(net, sample_rate=RATE, model_id=t.get("model_id", "qel-vad-16k"))
        model = ex.with_measured_arenas(model)
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        summary["bytes"] = ex.write_model(model, path)
        summary["export"] = os.path.abspath(path)


TASK = VadTask()
