"""Sentences for the speech synthesisers: a small grammar over a few hundred everyday words,
questions, numbers and lists, so that many thousand distinct sentences cover English sounds."""

from __future__ import annotations

import numpy as np

_NOUNS = """man woman child teacher doctor driver farmer singer painter neighbour friend
brother sister mother father uncle captain pilot student baker cook engineer nurse clerk
city village river mountain garden kitchen window table chair bottle letter book paper
phone computer station train bus car bicycle bridge road street market shop bank office
school library hospital museum theatre beach island forest desert valley lake ocean
weather morning evening night winter summer spring autumn birthday holiday meeting report
question answer problem idea story picture song music voice language number colour
dog cat horse bird fish cow sheep rabbit mouse lion tiger elephant monkey snake
apple orange lemon bread cheese butter coffee tea water milk sugar salt pepper soup rice
jacket shirt shoe hat glove umbrella ticket key clock lamp mirror pocket basket box
engine machine battery signal message journey project budget contract schedule recipe""".split()
_VERBS = """found bought sold carried opened closed painted cleaned fixed washed moved
watched noticed followed visited remembered forgot borrowed returned wrapped measured
dropped lifted pushed pulled checked answered explained described ordered cooked packed
signed printed counted delivered collected repaired covered filled emptied tested""".split()
_INTRANS = """arrived left laughed waited smiled slept shouted listened agreed hesitated
travelled danced whispered worried disappeared returned complained stayed""".split()
_ADJ = """big small old new young bright dark quiet loud quick slow heavy light warm cold
fresh strange famous simple careful happy angry tired busy empty full green blue red
yellow purple golden silver wooden broken expensive cheap narrow wide smooth rough""".split()
_ADV = """quickly slowly carefully quietly suddenly finally happily rarely often
yesterday today tomorrow again early late outside upstairs everywhere""".split()
_PLACES = """in the kitchen|at the station|near the river|behind the house|under the bridge|
on the table|in the garden|at the market|after lunch|before dinner|during the storm|
across the street|next to the bank|inside the museum|on the way home|by the window""".replace(
    "\n", "").split("|")
_NAMES = """Anna Peter Maria James Sophie Daniel Laura Thomas Emma Oliver Grace Henry Alice
Victor Nora Samuel Julia Oscar Helen Martin Ruth Felix Clara George""".split()
_DET = ["the", "a", "my", "your", "our", "their", "this", "that", "every", "one"]
_NUM = """one two three four five six seven eight nine ten eleven twelve twenty thirty
forty fifty hundred""".split()
_QUEST = ["Where is", "Why did", "When will", "How can", "Who saw", "What happened to",
          "Did you see", "Have you met", "Could you bring"]


def _np(rng) -> str:
    parts = [str(rng.choice(_DET))]
    if rng.random() < 0.6:
        parts.append(str(rng.choice(_ADJ)))
    parts.append(str(rng.choice(_NOUNS)))
    return " ".join(parts)


def _subject(rng) -> str:
    return str(rng.choice(_NAMES)) if rng.random() < 0.35 else _np(rng).capitalize()


def sentence(rng: np.random.Generator) -> str:
    kind = rng.integers(0, 7)
    if kind == 0:
        s = f"{_subject(rng)} {rng.choice(_VERBS)} {_np(rng)} {rng.choice(_PLACES)}."
    elif kind == 1:
        s = f"{_subject(rng)} {rng.choice(_INTRANS)} {rng.choice(_ADV)}."
    elif kind == 2:
        s = f"{rng.choice(_QUEST)} {_np(rng)} {rng.choice(_PLACES)}?"
    elif kind == 3:
        n = rng.choice(_NUM)
        s = (f"{_subject(rng)} {rng.choice(_VERBS)} {n} {rng.choice(_NOUNS)}s "
             f"and {rng.choice(_NUM)} {rng.choice(_NOUNS)}s.")
    elif kind == 4:
        s = (f"When {_np(rng)} {rng.choice(_INTRANS)}, {_np(rng)} {rng.choice(_VERBS)} "
             f"{_np(rng)} {rng.choice(_ADV)}.")
    elif kind == 5:
        s = (f"{_subject(rng)} said that {_np(rng)} was {rng.choice(_ADJ)} "
             f"and {rng.choice(_ADJ)}.")
    else:
        s = f"Please put {_np(rng)} {rng.choice(_PLACES)}, then call {rng.choice(_NAMES)}."
    return s[0].upper() + s[1:]


def sentences(count: int, seed: int = 0, words: tuple[int, int] = (1, 3)) -> list[str]:
    """`count` texts, each of `words[0]`..`words[1]` sentences joined (pauses between them
    give the detector silences inside an utterance)."""
    rng = np.random.default_rng(seed)
    return [" ".join(sentence(rng) for _ in range(int(rng.integers(words[0], words[1] + 1))))
            for _ in range(count)]


# --- prose -----------------------------------------------------------------------------------
# Public-domain English from Debian: the King James Bible (`bible-kjv`, read through its own
# `bible` program) and Ambrose Bierce's "The Devil's Dictionary" (`dict-devil`).

_KJV_RANGE = "Gen1:1-Rev22:21"
_DEVIL = "/usr/share/dictd/devil.dict.dz"


def _split_sentences(text: str, words: tuple[int, int]) -> list[str]:
    import re

    text = re.sub(r"\s+", " ", text)
    text = re.sub(r"\b[A-Z]{2,}\b", lambda m: m.group(0).capitalize(), text)  # LORD, not L-O-R-D
    out = []
    for s in re.split(r"(?<=[.!?;:])\s+", text):
        s = s.strip(" ,;:-'\"()[]")
        if not s or not re.fullmatch(r"[A-Za-z][A-Za-z ,.'!?\-]*", s):
            continue  # numbers, abbreviations and markup read badly
        n = len(s.split())
        if words[0] <= n <= words[1]:
            out.append(s[0].upper() + s[1:].rstrip(",;:") + ("" if s[-1] in ".!?" else "."))
    return out


def kjv_text() -> str:
    import re
    import subprocess

    raw = subprocess.run(["bible", _KJV_RANGE], check=True, capture_output=True,
                         text=True).stdout
    return re.sub(r"^\s*(?:[1-3]?[A-Z][a-z]*\d+:)?\d+\s", " ", raw, flags=re.M)


def devil_text() -> str:
    import gzip
    import re

    with gzip.open(_DEVIL, "rt", errors="replace") as f:
        raw = f.read()
    # drop headwords ("ABSOLUTE, adj.") and the indented verse
    raw = re.sub(r"^[A-Z][A-Z' -]+, [a-z. ]+\s", " ", raw, flags=re.M)
    return "\n".join(line for line in raw.splitlines() if not line.startswith("    "))


def prose_pool(words: tuple[int, int] = (4, 24)) -> list[str]:
    """Every usable sentence of the prose sources (a few tens of thousands)."""
    return _split_sentences(kjv_text(), words) + _split_sentences(devil_text(), words)


def mixed_sentences(count: int, seed: int = 0, prose_share: float = 0.7) -> list[str]:
    """`count` texts: with probability `prose_share` one or two prose sentences, else the
    grammar's sentences."""
    rng = np.random.default_rng(seed)
    pool = prose_pool()
    grammar = sentences(count, seed)
    out = []
    for i in range(count):
        if rng.random() < prose_share and pool:
            k = int(rng.integers(1, 3))
            out.append(" ".join(pool[int(j)] for j in rng.integers(len(pool), size=k)))
        else:
            out.append(grammar[i])
    return out
