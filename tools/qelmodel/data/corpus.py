"""A corpus of utterances on disk: `speech.i16` (all utterances at one rate, end to end),
`speech.u8` (per 10 ms frame, 1 where speech is active) and `index.json` (offset, length,
source, voice, band edge and text of each).

Sources: `debian` (the Debian synthesisers of `tts`), `piper` (the neural voices of
`piper_voices`) share the `utterances` texts by the given weights; `prompts` adds every
recorded prompt of `prompts` once (their own text is not known, so it stays empty)."""

from __future__ import annotations

import json
import multiprocessing as mp
import os
from dataclasses import dataclass

import numpy as np

from .text import mixed_sentences, sentences
from .tts import VOICE_WEIGHTS, VOICES, speech_frames, synthesize

FRAME_S = 0.01


def _one(job):
    i, source, voice, text, rate, seed = job
    rng = np.random.default_rng(seed)
    try:
        if source == "debian":
            x, edge = synthesize(VOICES[voice], text, rate, rng)
        elif source == "piper":
            from .piper_voices import PIPER_VOICES, synthesize_piper
            x, edge = synthesize_piper(PIPER_VOICES[voice], text, rate, rng)
        else:
            from .prompts import load_prompt
            x, edge = load_prompt(voice, rate, rng)
    except Exception as exc:  # a voice failing on one text must not stop the build
        return i, None, None, str(exc)
    hop = int(round(rate * FRAME_S))
    x = x[:len(x) // hop * hop]
    return i, x, edge, None


def _jobs(rate: int, utterances: int, seed: int, sources: dict[str, float],
          prompts: list[dict]) -> list[tuple]:
    """(index, source, voice, text, rate, seed) of every utterance, one voice's in a row."""
    rng = np.random.default_rng(seed)
    synth = {k: v for k, v in sources.items() if k in ("debian", "piper") and v > 0}
    names = sorted(synth)
    weights = np.array([synth[k] for k in names], float)
    # the Debian voices alone read the grammar's sentences, as before the prose sources
    texts = (sentences(utterances, seed) if set(names) <= {"debian"}
             else mixed_sentences(utterances, seed))
    drawn = rng.choice(len(names), size=utterances, p=weights / weights.sum()) if names else []
    work = []
    piper_count = 0
    if "piper" in names:
        from .piper_voices import PIPER_VOICES
        piper_count = len(PIPER_VOICES)
    for i in range(len(drawn)):
        src = names[int(drawn[i])]
        voice = (int(rng.choice(len(VOICES), p=VOICE_WEIGHTS)) if src == "debian"
                 else int(rng.integers(piper_count)))
        work.append((i, src, voice, texts[i], rate, seed * 1_000_003 + i))
    for p in prompts:
        i = len(work)
        work.append((i, "prompt", p["file"], "", rate, seed * 1_000_003 + i))
    # each process then loads few voices
    order = sorted(range(len(work)), key=lambda i: (work[i][1], str(work[i][2])))
    return [(k,) + work[i][1:] for k, i in enumerate(order)]


def _voice_name(source: str, voice, prompts_by_file: dict) -> str:
    if source == "debian":
        return VOICES[voice].name
    if source == "piper":
        from .piper_voices import PIPER_VOICES
        return "piper-" + PIPER_VOICES[voice].name
    p = prompts_by_file[voice]
    return p["package"] + ":" + p["path"]


def build_corpus(out_dir: str, *, rate: int, utterances: int, jobs: int = 6, seed: int = 0,
                 progress: bool = True, sources: dict[str, float] | None = None,
                 prompt_debs: str | None = None) -> dict:
    """Makes `utterances` texts spoken by voices of the weighted `sources` (default: the
    Debian synthesisers alone), plus every recorded prompt when `prompt_debs` names the
    package cache, in `jobs` processes, and writes the corpus. Returns its summary."""
    os.makedirs(out_dir, exist_ok=True)
    sources = {"debian": 1.0} if sources is None else sources
    prompts = []
    if prompt_debs:
        from .prompts import unpack
        prompts = unpack(prompt_debs, os.path.join(out_dir, "unpacked"))
    by_file = {p["file"]: p for p in prompts}
    work = _jobs(rate, utterances, seed, sources, prompts)
    utterances = len(work)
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
            _, src, voice, text = work[i][:4]
            pcm = np.clip(np.round(x * 32767), -32768, 32767).astype(np.int16)
            lab = speech_frames(x, rate, FRAME_S)
            chunks.append(pcm)
            labels.append(lab)
            index.append(dict(offset=offset, length=len(pcm), source=src,
                              voice=_voice_name(src, voice, by_file), edge_hz=edge, text=text))
            offset += len(pcm)
    if bar is not None:
        bar.close()
    np.concatenate(chunks).tofile(os.path.join(out_dir, "speech.i16"))
    np.concatenate(labels).astype(np.uint8).tofile(os.path.join(out_dir, "speech.u8"))
    hours_by_source = {}
    for e in index:
        hours_by_source[e["source"]] = hours_by_source.get(e["source"], 0.0) + \
            e["length"] / rate / 3600
    summary = dict(rate=rate, frame_s=FRAME_S, utterances=len(index), failures=failures,
                   hours=offset / rate / 3600, hours_by_source=hours_by_source,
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
