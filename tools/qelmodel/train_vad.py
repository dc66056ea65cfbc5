"""Training of the 16 kHz speech detector (`DfnVad`) on locally made data.

Speech comes from Debian's text-to-speech voices (espeak-ng with its variants, flite, festival),
made less flat with sox pitch and tempo changes, random tilt EQ and level changes, and laid out
as tracks of utterances with pauses between them. The label of each 10 ms frame is silero-vad's
speech probability on the clean track (its packaged ONNX model, training only); the network
hears the track mixed with noise (the shared CC0 recording, white, pink, brown, hum with
harmonics, clicks, babble of other voices), sometimes reverberated.

    python -m qelmodel.train vad CONFIG.json

CONFIG keys (all optional, see `DEFAULTS`): `out` (run folder), `steps`, `batch`, `seconds`,
`lr`, `threads`, `tracks`, `model` (overrides of the detector preset), `export`
(the container to write at the end), `engines` (the TTS programs to use), `labels`.
"""

from __future__ import annotations

import json
import math
import os
import shutil
import subprocess
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import torch

RATE = 16000
HOP = 160
# The shared audio beside the checkout (worktrees sit one level deeper).
SHARED = next((p / "shared" / "data" for p in Path(__file__).resolve().parents
               if (p / "shared" / "data").is_dir()), Path("shared") / "data")

DEFAULTS = dict(
    out="build/train-vad",
    steps=6000,
    batch=16,
    seconds=4.0,
    lr=2e-3,
    threads=4,
    tracks=160,            # training tracks of about 20 s
    valid_tracks=12,
    checkpoint_every=250,
    model=dict(conv_channels=16, emb_hidden=64),
    export=None,
    seed=0,
    engines=["espeak", "flite", "festival"],
    labels="silero",       # or "energy": frames of the clean track above -50 dB of its peak
)

# --- sentences -----------------------------------------------------------------------------

_SUBJECTS = ("the old man", "my sister", "a small dog", "the teacher", "our neighbour", "the pilot",
             "every student", "the doctor", "a tired farmer", "the children", "her brother",
             "the new manager", "a quiet girl", "the driver", "his friends", "the captain",
             "somebody", "the baker", "a young woman", "the engineers", "my father")
_VERBS = ("found", "painted", "carried", "opened", "forgot", "wanted", "bought", "watched",
          "cleaned", "borrowed", "described", "repaired", "counted", "visited", "followed",
          "remembered", "sold", "threw", "lifted", "noticed", "ordered", "measured")
_OBJECTS = ("a red umbrella", "the heavy box", "seven letters", "the kitchen window",
            "a bag of apples", "the broken clock", "two tickets", "the garden gate",
            "a strange map", "the blue car", "some fresh bread", "the long report",
            "a wooden chair", "the river bank", "forty stones", "the silver key",
            "an empty bottle", "the morning train", "a warm jacket", "the last page")
_TAILS = ("yesterday", "before lunch", "in the rain", "near the station", "without a word",
          "at midnight", "on monday morning", "after the meeting", "with great care",
          "for the second time", "in a hurry", "behind the house", "last summer", "again",
          "during the storm", "as quickly as possible", "", "", "")
_QUESTIONS = ("did you see", "who has", "why would anyone want", "where did they put",
              "how many people saw", "can you bring")
_NUMBERS = ("one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten",
            "twenty", "thirty", "hundred", "thousand")


def sentence(rng: np.random.Generator) -> str:
    kind = rng.integers(0, 5)
    pick = lambda seq: seq[rng.integers(len(seq))]  # noqa: E731
    if kind == 0:
        return f"{pick(_QUESTIONS)} {pick(_OBJECTS)} {pick(_TAILS)}?".replace(" ?", "?")
    if kind == 1:
        digits = " ".join(pick(_NUMBERS) for _ in range(rng.integers(3, 8)))
        return f"the number is {digits}."
    text = f"{pick(_SUBJECTS)} {pick(_VERBS)} {pick(_OBJECTS)} {pick(_TAILS)}".strip()
    if kind == 4:
        text += f", and {pick(_SUBJECTS)} {pick(_VERBS)} {pick(_OBJECTS)}"
    return text + "."


# --- voices --------------------------------------------------------------------------------

_ESPEAK = ("en-us", "en", "en-gb-scotland", "en-gb-x-rp", "en-gb-x-gbclan")
_ESPEAK_VARIANTS = ("", "+m1", "+m2", "+m3", "+m4", "+m5", "+m6", "+m7", "+f1", "+f2", "+f3",
                    "+f4", "+f5", "+klatt", "+croak")
_FLITE = ("kal", "kal16", "awb", "rms", "slt")
_FESTIVAL = ("voice_cmu_us_slt_arctic_hts", "voice_kal_diphone", "voice_ked_diphone")


# Share of the utterances each program speaks when all are allowed.
_ENGINE_SHARE = {"espeak": 0.5, "flite": 0.3, "festival": 0.2}


def _voice(rng: np.random.Generator, engines=tuple(_ENGINE_SHARE)) -> tuple[str, str]:
    share = np.array([_ENGINE_SHARE[e] for e in engines])
    engine = engines[rng.choice(len(engines), p=share / share.sum())]
    if engine == "espeak":
        return engine, _ESPEAK[rng.integers(len(_ESPEAK))] + _ESPEAK_VARIANTS[
            rng.integers(len(_ESPEAK_VARIANTS))]
    if engine == "flite":
        return engine, _FLITE[rng.integers(len(_FLITE))]
    return engine, _FESTIVAL[rng.integers(len(_FESTIVAL))]


def _read(path: Path) -> np.ndarray:
    import soundfile as sf

    audio, _ = sf.read(str(path), dtype="float32", always_2d=True)
    return audio[:, 0]


def synthesize(seed: int, folder: Path, rate: int = RATE,
               engines=tuple(_ENGINE_SHARE)) -> np.ndarray:
    """One augmented utterance at `rate`: a random sentence, voice, pitch, tempo and tilt."""
    rng = np.random.default_rng(seed)
    text = sentence(rng)
    engine, voice = _voice(rng, tuple(engines))
    raw, out = folder / f"{seed}-raw.wav", folder / f"{seed}.wav"
    if engine == "espeak":
        cmd = ["espeak-ng", "-v", voice, "-s", str(int(rng.integers(130, 200))), "-p",
               str(int(rng.integers(25, 75))), "-w", str(raw), text]
        subprocess.run(cmd, check=True, capture_output=True)
    elif engine == "flite":
        subprocess.run(["flite", "-voice", voice, "-t", text, "-o", str(raw)], check=True,
                       capture_output=True)
    else:
        txt = folder / f"{seed}.txt"
        txt.write_text(text)
        subprocess.run(["text2wave", "-eval", f"({voice})", "-o", str(raw), str(txt)],
                       check=True, capture_output=True)
    pitch = int(rng.integers(-300, 300))
    tempo = float(rng.uniform(0.85, 1.2))
    subprocess.run(["sox", str(raw), "-r", str(rate), "-c", "1", "-b", "16", str(out),
                    "pitch", str(pitch), "tempo", f"{tempo:.3f}"], check=True,
                   capture_output=True)
    audio = _read(out)
    for p in folder.glob(f"{seed}*"):
        p.unlink()
    # Random spectral tilt: a first-order shelf between dull and bright.
    a = float(rng.uniform(-0.6, 0.6))
    tilted = audio.copy()
    tilted[1:] += a * audio[:-1]
    peak = float(np.max(np.abs(tilted))) or 1.0
    return (tilted / peak).astype(np.float32)


# --- silero labels -------------------------------------------------------------------------


class Silero:
    """silero-vad's packaged ONNX model on 512-sample chunks with 64 samples of context."""

    CHUNK, CONTEXT = 512, 64

    def __init__(self):
        import importlib.util

        import onnxruntime as ort

        spec = importlib.util.find_spec("silero_vad")
        if spec is None:
            raise RuntimeError("training labels need silero-vad: pip install --no-deps silero-vad "
                               "onnxruntime")
        options = ort.SessionOptions()
        options.intra_op_num_threads = 1
        options.inter_op_num_threads = 1
        self.session = ort.InferenceSession(
            str(Path(spec.origin).parent / "data" / "silero_vad.onnx"), options,
            providers=["CPUExecutionProvider"])

    def chunk_probabilities(self, audio: np.ndarray) -> np.ndarray:
        """Speech probability of each whole 512-sample chunk of 16 kHz audio."""
        state = np.zeros((2, 1, 128), dtype=np.float32)
        context = np.zeros((1, self.CONTEXT), dtype=np.float32)
        sr = np.array(RATE, dtype=np.int64)
        n = len(audio) // self.CHUNK
        out = np.empty(n, dtype=np.float32)
        for i in range(n):
            x = np.concatenate([context, audio[None, i * self.CHUNK:(i + 1) * self.CHUNK]], 1)
            prob, state = self.session.run(None, {"input": x.astype(np.float32),
                                                   "state": state, "sr": sr})
            out[i] = prob[0, 0]
            context = x[:, -self.CONTEXT:]
        return out

    def hop_probabilities(self, audio: np.ndarray, hop: int = HOP) -> np.ndarray:
        """Probability for the span [k * hop, (k + 1) * hop) of each hop k: that of the chunk
        holding the span's middle."""
        chunks = self.chunk_probabilities(audio)
        middles = np.arange(len(audio) // hop) * hop + hop // 2
        idx = np.minimum(middles // self.CHUNK, max(len(chunks) - 1, 0))
        return chunks[idx] if len(chunks) else np.zeros(len(middles), np.float32)


# --- tracks and noises ---------------------------------------------------------------------


def energy_labels(track: np.ndarray, hop: int = HOP) -> np.ndarray:
    """1 for each hop of a clean track whose peak is within 50 dB of the track's peak."""
    peaks = np.abs(track[: len(track) // hop * hop]).reshape(-1, hop).max(axis=1)
    return (peaks > np.max(peaks, initial=0.0) * 10 ** (-50 / 20)).astype(np.float32)


def build_tracks(count: int, seed: int, seconds: float = 20.0, workers: int = 4,
                 engines=tuple(_ENGINE_SHARE), labels: str = "silero"):
    """`count` clean tracks of utterances and pauses, each with its per-hop labels."""
    rng = np.random.default_rng(seed)
    per_track = int(seconds / 2.2) + 1
    seeds = [seed * 1_000_003 + i for i in range(count * per_track)]
    with tempfile.TemporaryDirectory() as tmp, ThreadPoolExecutor(workers) as pool:
        utterances = list(pool.map(lambda s: synthesize(s, Path(tmp), RATE, engines), seeds))
    label = Silero().hop_probabilities if labels == "silero" else energy_labels
    tracks, out = [], []
    for t in range(count):
        parts = [np.zeros(int(rng.uniform(0.1, 1.0) * RATE), np.float32)]
        for u in utterances[t * per_track:(t + 1) * per_track]:
            parts.append(u * np.float32(10 ** (rng.uniform(-12, 0) / 20)))
            parts.append(np.zeros(int(rng.uniform(0.05, 1.5) * RATE), np.float32))
        track = np.concatenate(parts)
        track = track[:len(track) // HOP * HOP]
        tracks.append(track)
        out.append(label(track))
    return tracks, out


def _colored(n: int, rng: np.random.Generator, exponent: float) -> np.ndarray:
    spec = np.fft.rfft(rng.standard_normal(n))
    f = np.maximum(np.arange(len(spec)), 1.0)
    x = np.fft.irfft(spec / f ** (exponent / 2), n)
    return x / (np.std(x) + 1e-12)


def _resample(audio: np.ndarray, rate: int) -> np.ndarray:
    from scipy.signal import resample_poly

    g = math.gcd(rate, RATE)
    return resample_poly(audio, RATE // g, rate // g).astype(np.float32)


class Noises:
    """Noise excerpts at unit RMS: the shared recording and synthetic kinds."""

    def __init__(self, babble_tracks: list[np.ndarray]):
        self.recorded = []
        path = SHARED / "noise_48k.wav"
        if path.exists():
            self.recorded.append(_resample(_read(path), 48000))
        self.babble = babble_tracks
        rir = SHARED / "rir_rt60_0.79_48k.wav"
        self.rirs = [_resample(_read(rir), 48000)] if rir.exists() else []

    def sample(self, n: int, rng: np.random.Generator) -> np.ndarray:
        kind = rng.choice(["recorded", "white", "pink", "brown", "hum", "clicks", "babble",
                           "mixed"], p=[0.3, 0.1, 0.15, 0.1, 0.08, 0.05, 0.07, 0.15])
        if kind == "recorded" and self.recorded:
            rec = self.recorded[0]
            reps = -(-n // len(rec)) + 1
            x = np.tile(rec, reps)
            start = rng.integers(0, len(rec))
            x = x[start:start + n].astype(np.float64)
        elif kind == "white":
            x = rng.standard_normal(n)
        elif kind == "pink":
            x = _colored(n, rng, 1.0)
        elif kind == "brown":
            x = _colored(n, rng, 2.0)
        elif kind == "hum":
            f0 = rng.choice([50.0, 60.0]) * rng.uniform(0.98, 1.02)
            t = np.arange(n) / RATE
            x = sum(np.sin(2 * np.pi * f0 * k * t + rng.uniform(0, 6.3)) / k ** rng.uniform(0.5, 1.5)
                    for k in range(1, 12))
            x = x + 0.05 * rng.standard_normal(n)
        elif kind == "clicks":
            x = 0.02 * rng.standard_normal(n)
            for pos in rng.integers(0, n, rng.integers(5, 60)):
                x[pos:pos + 40] += rng.uniform(-1, 1) * np.exp(-np.arange(len(x[pos:pos + 40])) / 8)
        elif kind == "babble" and self.babble:
            x = np.zeros(n)
            for _ in range(6):
                tr = self.babble[rng.integers(len(self.babble))]
                if len(tr) > n:
                    s = rng.integers(0, len(tr) - n)
                    x += tr[s:s + n]
        else:
            x = _colored(n, rng, rng.uniform(0, 2)) + (
                self.sample(n, rng) if self.recorded else 0)
        x = np.asarray(x, dtype=np.float64)
        return (x / (np.sqrt(np.mean(x ** 2)) + 1e-12)).astype(np.float32)


def mix(clean: np.ndarray, noises: Noises, rng: np.random.Generator) -> np.ndarray:
    """The clean excerpt, sometimes reverberated, in noise at a random SNR and level."""
    speech = clean
    if noises.rirs and rng.random() < 0.15:
        rir = noises.rirs[0][: int(rng.uniform(0.05, 0.8) * RATE)]
        speech = np.convolve(clean, rir)[: len(clean)].astype(np.float32)
    active = speech[np.abs(speech) > 1e-4]
    power = float(np.mean(active ** 2)) if len(active) else 1e-4
    r = rng.random()
    if r < 0.05:
        noisy = speech
    else:
        snr = rng.uniform(-5, 25)
        noise = noises.sample(len(speech), rng) * np.float32(math.sqrt(power / 10 ** (snr / 10)))
        noisy = speech + noise if r > 0.12 else noise  # some excerpts are noise alone
    peak = float(np.max(np.abs(noisy))) or 1.0
    return (noisy / peak * 10 ** (rng.uniform(-35, -1) / 20)).astype(np.float32)


# --- features and model --------------------------------------------------------------------


def spectra(audio: torch.Tensor, fft: int, hop: int) -> torch.Tensor:
    """[B, N] -> [B, N // hop, 2, fft // 2 + 1] with the engine's framing: frame t is the
    periodic-Hann-windowed last `fft` samples after hop t (zeros before the start)."""
    x = torch.nn.functional.pad(audio, (fft - hop, 0))
    frames = x.unfold(-1, fft, hop)[:, : audio.shape[-1] // hop]
    spec = torch.fft.rfft(frames * torch.hann_window(fft, periodic=True), dim=-1)
    return torch.stack([spec.real, spec.imag], dim=2)


def make_net(overrides: dict):
    from .export import vad_full_config
    from .reference.dfn_vad import DfnVad

    torch.manual_seed(0)
    return DfnVad(vad_full_config(RATE, **overrides))


def _f1(prob: np.ndarray, ref: np.ndarray) -> float:
    p, r = prob > 0.5, ref > 0.5
    tp = float(np.sum(p & r))
    return 2 * tp / max(float(np.sum(p) + np.sum(r)), 1.0)


class Batches:
    def __init__(self, tracks, labels, noises, batch, seconds, rng):
        self.tracks, self.labels, self.noises = tracks, labels, noises
        self.batch, self.hops, self.rng = batch, int(seconds * RATE) // HOP, rng

    def next(self):
        xs, ys = [], []
        for _ in range(self.batch):
            i = self.rng.integers(len(self.tracks))
            tr, lab = self.tracks[i], self.labels[i]
            start = self.rng.integers(0, len(lab) - self.hops)
            clean = tr[start * HOP:(start + self.hops) * HOP]
            xs.append(mix(clean, self.noises, self.rng))
            ys.append(lab[start:start + self.hops])
        return torch.from_numpy(np.stack(xs)), torch.from_numpy(np.stack(ys))


def _data(cfg, out: Path):
    """Tracks, labels and the validation set, cached in the run folder."""
    cache = out / "data.npz"
    if cache.exists():
        d = np.load(cache, allow_pickle=True)
        return list(d["tracks"]), list(d["labels"]), list(d["vtracks"]), list(d["vlabels"])
    t0 = time.time()
    kw = dict(workers=cfg["threads"], engines=cfg["engines"], labels=cfg["labels"])
    tracks, labels = build_tracks(cfg["tracks"], cfg["seed"] + 1, **kw)
    vtracks, vlabels = build_tracks(cfg["valid_tracks"], cfg["seed"] + 9999, **kw)
    np.savez(cache, tracks=np.array(tracks, dtype=object), labels=np.array(labels, dtype=object),
             vtracks=np.array(vtracks, dtype=object), vlabels=np.array(vlabels, dtype=object))
    print(f"data: {len(tracks)} tracks, {sum(map(len, tracks)) / RATE / 60:.1f} min of speech "
          f"tracks, made in {time.time() - t0:.0f} s", flush=True)
    return tracks, labels, vtracks, vlabels


def validate(net, vtracks, vlabels, noises, seed: int = 5):
    """F1 against the silero labels of the clean tracks, heard at 5 dB in the shared noise
    recording (or pink noise without it)."""
    rng = np.random.default_rng(seed)
    net.eval()
    f1s = []
    with torch.no_grad():
        for tr, lab in zip(vtracks, vlabels):
            power = float(np.mean(tr[np.abs(tr) > 1e-4] ** 2))
            if noises.recorded:
                rec = noises.recorded[0]
                n = np.tile(rec, -(-len(tr) // len(rec)))[: len(tr)]
            else:
                n = _colored(len(tr), rng, 1.0)
            n = n / np.sqrt(np.mean(n ** 2)) * math.sqrt(power / 10 ** 0.5)
            x = torch.from_numpy((tr + n).astype(np.float32))[None]
            prob, _ = net(spectra(x, net.fft_size, net.hop_size))
            la = net.lookahead_frames
            f1s.append(_f1(prob[0, la:].numpy(), lab[: len(lab) - la]))
    net.train()
    return float(np.mean(f1s))


def train(cfg: dict) -> Path:
    cfg = {**DEFAULTS, **cfg}
    out = Path(cfg["out"])
    out.mkdir(parents=True, exist_ok=True)
    torch.set_num_threads(int(cfg["threads"]))
    tracks, labels, vtracks, vlabels = _data(cfg, out)
    noises = Noises(babble_tracks=tracks[: max(len(tracks) // 4, 1)])
    net = make_net(cfg["model"])
    net.train()
    opt = torch.optim.AdamW(net.parameters(), lr=cfg["lr"], weight_decay=1e-4)
    steps = int(cfg["steps"])
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, cfg["lr"], total_steps=steps,
                                                pct_start=0.05)
    step, best = 0, -1.0
    ckpt = out / "last.pt"
    if ckpt.exists():
        state = torch.load(ckpt, weights_only=False)
        net.load_state_dict(state["net"])
        opt.load_state_dict(state["opt"])
        sched.load_state_dict(state["sched"])
        step, best = state["step"], state["best"]
        print(f"resumed at step {step} (best validation F1 {best:.3f})", flush=True)
    rng = np.random.default_rng(cfg["seed"] * 7919 + step)
    batches = Batches(tracks, labels, noises, cfg["batch"], cfg["seconds"], rng)
    la = net.lookahead_frames
    bce = torch.nn.BCELoss()
    from tqdm import tqdm

    log = open(out / "loss.csv", "a")
    bar = tqdm(total=steps, initial=step, desc="vad", mininterval=5)
    t0, running = time.time(), None
    while step < steps:
        x, y = batches.next()
        prob, _ = net(spectra(x, net.fft_size, net.hop_size))
        loss = bce(prob[:, la:].clamp(1e-6, 1 - 1e-6), y[:, : y.shape[1] - la])
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(net.parameters(), 1.0)
        opt.step()
        sched.step()
        step += 1
        running = loss.item() if running is None else 0.98 * running + 0.02 * loss.item()
        bar.update()
        bar.set_postfix(loss=f"{running:.4f}")
        if step % cfg["checkpoint_every"] == 0 or step == steps:
            f1 = validate(net, vtracks, vlabels, noises)
            log.write(f"{step},{running:.5f},{f1:.4f},{time.time() - t0:.0f}\n")
            log.flush()
            if f1 > best:
                best = f1
                torch.save(net.state_dict(), out / "best.pt")
            torch.save(dict(net=net.state_dict(), opt=opt.state_dict(),
                            sched=sched.state_dict(), step=step, best=best), out / "last.tmp")
            shutil.move(out / "last.tmp", ckpt)
            bar.write(f"step {step}: loss {running:.4f}, validation F1 at 5 dB {f1:.3f}")
    bar.close()
    log.close()
    if cfg["export"]:
        export(out / "best.pt", cfg["model"], Path(cfg["export"]))
    return out


def export(weights: Path, overrides: dict, path: Path, model_id: str = "qel-vad-16k") -> int:
    """Writes the trained detector as a container with measured arenas."""
    from .export import export_dfn_vad, with_measured_arenas, write_model

    net = make_net(overrides)
    net.load_state_dict(torch.load(weights, weights_only=True))
    net.eval()
    path.parent.mkdir(parents=True, exist_ok=True)
    return write_model(with_measured_arenas(export_dfn_vad(net, sample_rate=RATE,
                                                           model_id=model_id)), path)


def main(argv=None) -> int:
    import argparse

    parser = argparse.ArgumentParser(prog="python -m qelmodel.train vad")
    parser.add_argument("config", help="JSON file of training settings")
    args = parser.parse_args(argv)
    train(json.loads(Path(args.config).read_text()))
    return 0


if __name__ == "__main__":
    os.environ.setdefault("OMP_NUM_THREADS", "4")
    raise SystemExit(main())
