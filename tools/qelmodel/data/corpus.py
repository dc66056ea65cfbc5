"""A corpus of synthesised utterances on disk: `speech.i16` (all utterances at one rate, end to
end), `speech.u8` (per 10 ms frame, 1 where speech is active) and `index.json` (offset,
length, voice, band edge and text of each)."""

from __future__ import annotations

import json
import multiprocessing as mp
import os
from dataclasses import dataclass

import numpy as np

from .text import sentences
from .tts import VOICE_WEIGHTS, VOICES, speech_frames, synthesize

FRAME_S = 0.01


def _one(job):
    i, text, voice_index, rate, seed = job
    rng = np.random.default_rng(seed)
    try:
        x, edge = synthesize(VOICES[voice_index], text, rate, rng)
    except Exception as exc:  # a voice failing on one text must not stop the build
        return i, None, None, str(exc)
    hop = int(round(rate * FRAME_S))
    x = x[:len(x) // hop * hop]
    return i, x, edge, None


def build_corpus(out_dir: str, *, rate: int, utterances: int, jobs: int = 6, seed: int = 0,
                 progress: bool = True) -> dict:
    """Synthesises `utterances` texts with voices drawn at random (`VOICE_WEIGHTS`), in `jobs` processes, and writes the corpus. Returns its summary."""
    os.makedirs(out_dir, exist_ok=True)
    rng = np.random.default_rng(seed)
    texts = sentences(utterances, seed)
    voices = rng.choice(len(VOICES), size=utterances, p=VOICE_WEIGHTS)
    work = [(i, texts[i], int(voices[i]), rate, seed * 1_000_003 + i) for i in range(utterances)]
    index, chunks, labels, failures = [], [], [], 0
    offset = 0
    bar = None
    if progress:
        from tqdm import tqdm
        bar = tqdm(total=utterances, unit="utt", desc="synthesising", disable=None)
    with mp.get_context("fork").Pool(jobs) as pool:
        for i, x, edge, err in pool.imap(_one, work, chunksize=4):
            if bar is not None:
                bar.update(1)
            if x is None or len(x) == 0:
                failures += 1
                continue
            pcm = np.clip(np.round(x * 32767), -32768, 32767).astype(np.int16)
            lab = speech_frames(x, rate, FRAME_S)
            chunks.append(pcm)
            labels.append(lab)
            index.append(dict(offset=offset, length=len(pcm), voice=VOICES[int(voices[i])].name,
                              edge_hz=edge, text=texts[i]))
            offset += len(pcm)
    if bar is not None:
        bar.close()
    np.concatenate(chunks).tofile(os.path.join(out_dir, "speech.i16"))
    np.concatenate(labels).astype(np.uint8).tofile(os.path.join(out_dir, "speech.u8"))
    summary = dict(rate=rate, frame_s=FRAME_S, utterances=len(index), failures=failures,
                   hours=offset / rate / 3600,
                   speech_hours=float(sum(int(v.sum()) for v in labels)) * FRAME_S / 3600,
                   voices=sorted({e["voice"] for e in index}))
    with open(os.path.join(out_dir, "index.json"), "w") as f:
        json.dump(dict(summary=summary, utterances=index), f)
    return summary


@dataclass
class Corpus:
    rate: int
    audio: np.ndarray  # int16, all utterances end to end
    labels: np.ndarray  # uint8 per 10 ms frame
    index: list

    @classmethod
    def load(cls, path: str) -> "Corpus":
        with open(os.path.join(path, "index.json")) as f:
            meta = json.load(f)
        audio = np.memmap(os.path.join(path, "speech.i16"), dtype=np.int16, mode="r")
        labels = np.fromfile(os.path.join(path, "speech.u8"), dtype=np.uint8)
        return cls(int(meta["summary"]["rate"]), audio, labels, meta["utterances"])

    @property
    def hop(self) -> int:
        return int(round(self.rate * FRAME_S))

    def utterance(self, i: int) -> tuple[np.ndarray, np.ndarray]:
        e = self.index[i]
        x = self.audio[e["offset"]:e["offset"] + e["length"]].astype(np.float32) / 32767
        f0 = e["offset"] // self.hop
        return x, self.labels[f0:f0 + e["length"] // self.hop]

    def split(self, holdout: float = 0.05, seed: int = 1) -> tuple[list[int], list[int]]:
        """(training, validation) utterance indices; the validation part is a fixed random
        `holdout` fraction."""
        order = np.random.default_rng(seed).permutation(len(self.index))
        k = max(1, int(len(order) * holdout))
        return sorted(order[k:].tolist()), sorted(order[:k].tolist())
