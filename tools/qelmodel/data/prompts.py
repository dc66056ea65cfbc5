"""Real recorded voices: the wideband telephony prompts of Debian's
`asterisk-core-sounds-{es,fr,it,ru}-g722` (one professional speaker per language, 16 kHz coded
in G.722; CC BY-SA 3.0, the Russian set CC BY 3.0). The packages are fetched with
`apt-get download` and unpacked with `dpkg-deb`, never installed; `ffmpeg` decodes them.

Each prompt is used as it was recorded, with a small pitch and formant change and a random
equaliser, and its band (up to about 7 kHz) extended like the synthesised voices'.
"""

from __future__ import annotations

import glob
import os
import subprocess
import tempfile

import numpy as np

from .piper_voices import voice_effects
from .tts import finish_voice, read_wav, sox_to_rate

PACKAGES = {  # package -> licence of its recordings
    "asterisk-core-sounds-es-g722": "CC-BY-SA-3.0",
    "asterisk-core-sounds-fr-g722": "CC-BY-SA-3.0",
    "asterisk-core-sounds-it-g722": "CC-BY-SA-3.0",
    "asterisk-core-sounds-ru-g722": "CC-BY-3.0",
}
NATIVE_RATE = 16000


def fetch(debs: str) -> list[str]:
    """The package files in `debs`, downloaded there when missing."""
    os.makedirs(debs, exist_ok=True)
    out = []
    for pkg in PACKAGES:
        found = glob.glob(os.path.join(debs, f"{pkg}_*.deb"))
        if not found:
            subprocess.run(["apt-get", "download", pkg], cwd=debs, check=True,
                           stdout=subprocess.DEVNULL)
            found = glob.glob(os.path.join(debs, f"{pkg}_*.deb"))
        out.append(sorted(found)[-1])
    return out


def unpack(debs: str, into: str) -> list[dict]:
    """Unpacks every package under `into` and lists its prompts: dicts of package, version,
    path inside the package, local file and licence, in a fixed order."""
    prompts = []
    os.makedirs(into, exist_ok=True)
    for deb in fetch(debs):
        pkg, version = os.path.basename(deb)[:-4].split("_")[:2]
        root = os.path.join(into, pkg)
        if not os.path.isdir(root):
            tmp = root + ".tmp"
            subprocess.run(["dpkg-deb", "-x", deb, tmp], check=True)
            os.replace(tmp, root)
        for f in sorted(glob.glob(os.path.join(root, "usr/share/asterisk/sounds/**/*.g722"),
                                  recursive=True)):
            prompts.append(dict(package=pkg, version=version, licence=PACKAGES[pkg],
                                path="/" + os.path.relpath(f, root), file=f))
    return prompts


def decode(path: str, rate: int) -> np.ndarray:
    """A G.722 file as float32 at `rate`."""
    raw = subprocess.run(["ffmpeg", "-v", "error", "-f", "g722", "-i", path, "-ar", str(rate),
                          "-ac", "1", "-f", "f32le", "-"], check=True, capture_output=True,
                         timeout=60).stdout
    return np.frombuffer(raw, np.float32).copy()


def load_prompt(path: str, rate: int, rng: np.random.Generator,
                augment: bool = True) -> tuple[np.ndarray, float]:
    """(float32 speech at `rate` peaking at 0.5, band edge in Hz of its real content)."""
    if not augment:
        return finish_voice(decode(path, rate), rate, 7000.0, rng, augment)
    import soundfile as sf

    with tempfile.TemporaryDirectory() as d:
        raw, out = os.path.join(d, "raw.wav"), os.path.join(d, "out.wav")
        sf.write(raw, decode(path, NATIVE_RATE), NATIVE_RATE, subtype="FLOAT")
        sox_to_rate(raw, out, rate, voice_effects(rng, pitch_cents=150.0, formant=0.06))
        x, _ = read_wav(out)
    return finish_voice(x, rate, 7000.0, rng, augment)
