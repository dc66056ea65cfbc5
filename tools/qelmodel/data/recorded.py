"""Recorded noises from Debian's packages of game sound effects, ambient loops and music on
hold, and the bank the mixer draws them from.

    python -m qelmodel.data noises OUT_DIR --rate 48000 [--debs DIR] [--jobs 2]
    bank = NoiseBank.load(OUT_DIR)
    x = bank.segment(rng, 2 * bank.rate)     # float32, unit RMS

OUT_DIR holds noise.i16 (every training file end to end, int16 at the rate, each file
scaled to full scale; index.json keeps the gain back to the recorded level), index.json,
heldout/*.wav (the files kept out of training, float32 at the recorded level), RECIPE.md
and READY, written last. A build goes to a sibling directory that replaces OUT_DIR by rename
at the end, so OUT_DIR is never half written."""

from __future__ import annotations

import fnmatch
import hashlib
import json
import os
import re
import shutil
import struct
import subprocess
import threading
import time
import zipfile
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

import numpy as np

# Small packages first, so a first bank comes quickly; 0ad-data (1.4 GB) last.
# ufoai-data is left out: its data package holds maps, models and pictures, no sound file
# (the game's sounds are packaged apart).
PACKAGES = (
    "minetest-data", "openttd-opensfx", "asterisk-moh-opsound-wav", "freeciv-data",
    "xmoto-data", "extremetuxracer-data", "trigger-rally-data", "warzone2100-data",
    "hedgewars-data", "torcs-data", "0ad-data",
)
BIG_PACKAGES = ("0ad-data",)
SOUND_SUFFIXES = (".ogg", ".wav", ".flac", ".mp3")
ARCHIVE_SUFFIXES = (".zip", ".wz", ".pk3")

# Kept out of training, by package and path ('!' separates an archive from its member): one
# of each real-world kind, at least 5 s, never rebuilt differently so evaluations agree.
_0AD = "usr/share/games/0ad/mods/public/public.zip!audio/"
HELDOUT = (
    ("torcs-data", "usr/share/games/torcs/data/sound/nsx.wav"),                  # engine
    ("torcs-data", "usr/share/games/torcs/data/sound/road-ride.wav"),            # tyres on road
    ("0ad-data", _0AD + "ambient/weather/wind_11.ogg"),
    ("0ad-data", _0AD + "ambient/water/river_raging_21.ogg"),
    ("0ad-data", _0AD + "ambient/building/amb_trade_10.ogg"),                   # market crowd
    ("minetest-data", "usr/share/games/minetest/games/minetest_game/mods/default/sounds/"
                      "default_furnace_active.ogg"),                            # machine
    ("asterisk-moh-opsound-wav", "usr/share/asterisk/moh/reno_project-system.wav"),
    ("0ad-data", _0AD + "ambient/dayscape/day_tropical_10.ogg"),                # birds, insects
)

# Not noise for a speech model: single talkers (spoken lines, announcements, cries) would
# teach the enhancer to remove speech and the detector to call it silence.
SKIP = (
    ("hedgewars-data",
     r"/voices/|/(hogchant\d*|yoohoo|kiss|hell_(ow|ugh|ooff)|countdown\d*)\.ogg$"),
    ("trigger-rally-data", r"/codriver/"),
    ("warzone2100-data", r"\.wz!(?!audio/sfx/)|/sfx/misc/(scream\d*|help)\.ogg$"),
    ("0ad-data", r"!audio/voice/(?!global/civ_dog)|!audio/actor/human/death/|!audio/interface/"),
    ("minetest-data", r"/devtest/"),
)

KINDS = ("engine", "traffic", "wind", "rain", "water", "fire", "crowd", "machine", "music",
         "footsteps", "impact", "animal", "ambient", "other")

# Matched against the last folder and the file name; first match wins. The music folders
# come first so that a track called "Freeway" stays music.
_KIND_RULES = (
    ("music", r"^(musics?|stdmusic|moh)/"),
    ("rain", r"rain|drip|droplet|thunder"),
    ("wind", r"wind|storm|blizzard"),
    ("water", r"water|river|wave|splash|ocean|bubbl|h2o|beach|bath|swim|lava"),
    ("fire", r"^fire/|fire_|flame|burn|torch|crackl"),
    ("crowd", r"crowd|amb_(trade|port|farm)|market|cheer|applause|babble|chant|oooh"),
    ("animal", r"bird|dog|bark|cattle|cow|horse|sheep|goat|chicken|pig|camel|elephant|lion|"
               r"peacock|flamingo|(?<![a-z])bees?(?![a-z])|insect|cricket|frog|fauna|duck|rooster|"
               r"growl|monkey"),
    ("engine", r"engine|motor|turbo|backfire"),
    ("traffic", r"train|monorail|tram|traffic|vehicle|ship|plane|tread|hover|vtol|cart_|"
                r"truck|(?<![a-z])(bus|car|jet)(?![a-z])|skid|tyre|road|^sounds/gravel|"
                r"helicopter|horn|rail|crossing"),
    ("footsteps", r"footstep|^singlesteps/|fs_|steps?\b|steps?\d|[mh]step|walk"),
    ("machine", r"machine|factory|drill|saw|pump|steam|hammer|weld|construct|build|mining|"
                r"blowtorch|hum\b|power|mill|clock|gear|axle|door|gate|chest|spark|"
                r"electric|whistle|ufo|tardis|jetpack|laser|beam|(?<![a-z])mine(?![a-z])|quarry|"
                r"furnace"),
    ("impact", r"impact|expl|crash|hit|boom|bang|break|brk|collapse|shot|gun|can\.ogg|"
               r"cannon|mortar|bump|slam|squish|whip|punch|debris|richet|mgbar|mgheavy|"
               r"mgtower|rocket|missile|bomb|ballist|onager|ram_|dig|dug|place|tool|splat|"
               r"fall|tnt|grenade|knife|smash|thud|knock|weapon|sword|arrow|lumber|chop"),
    ("ambient", r"ambient|amb_|dayscape|nature|jungle|night|forest|env_"),
)
# A package whose sounds are mostly of one kind.
_KIND_DEFAULT = {"torcs-data": "engine"}

MIN_SECONDS = 0.1         # shorter is a click, not a noise
# Near silence: nothing reaches this peak, or the RMS is under the other. Quiet ambiences
# (birds far off at -60 dB RMS, peaks at -35 dB) are recordings, not silence.
SILENT_PEAK_DBFS = -45.0
SILENT_RMS_DBFS = -75.0
ACTIVE_DBFS = -60.0       # 10 ms frames above this are sound...
ACTIVE_SHARE = 0.02       # ...and a file with fewer of them is a click in silence
CLIP_NEAR = 0.99          # runs of 3+ equal samples within 1% of the peak...
CLIP_FRACTION = 2e-3      # ...covering more than this share of the file: clipped
TRIM_LEVEL = 1e-4         # leading and trailing samples under this are trimmed
LONG_SECONDS = 2.0        # shorter files are laid as events over a bed


# --- licences ------------------------------------------------------------------------


def read_copyright(text: str) -> list[tuple[list[str], str]]:
    """The Files stanzas of a DEP-5 copyright file, in order: (patterns, licence short
    name). Empty when the file is not DEP-5."""
    if not re.match(r"Format:\s*\S*copyright-format", text):
        return []
    stanzas = []
    for para in re.split(r"\n\s*\n", text):
        fields: dict[str, str] = {}
        key = None
        for line in para.splitlines():
            if line[:1] in (" ", "\t") and key:
                fields[key] += "\n" + line.strip()
            elif ":" in line:
                key, _, value = line.partition(":")
                key = key.strip().lower()
                fields[key] = value.strip()
        if "files" in fields and "license" in fields:
            patterns = fields["files"].split()
            stanzas.append((patterns, fields["license"].split("\n")[0].strip()))
    return stanzas


def _pattern_matches(pattern: str, path: str) -> bool:
    # Patterns name the source tree; the package installs it under another prefix
    # (share/hedgewars/Data/... becomes usr/share/games/hedgewars/Data/..., mtg/mods/...
    # becomes .../minetest_game/mods/...), so a pattern matches at any folder of the
    # installed path, and so does a pattern of three or more parts without its first folder.
    parts = pattern.strip("/").split("/")
    tails = [parts] + ([parts[1:]] if len(parts) >= 3 else [])
    for tail in tails:
        p = "/".join(tail)
        if fnmatch.fnmatchcase(path, p) or fnmatch.fnmatchcase(path, "*/" + p):
            return True
    return False


def licence_for(stanzas: list[tuple[list[str], str]], path: str) -> str | None:
    """The licence of the last stanza with a pattern matching `path`, as DEP-5 says.
    An archive member ('a.zip!b/c.ogg') is looked up as a.zip/b/c.ogg."""
    path = "/".join(_parts(path))
    found = None
    for patterns, licence in stanzas:
        if any(_pattern_matches(p, path) for p in patterns):
            found = licence
    return found


_LICENCE_WORDS = (
    (r"Attribution[- ]ShareAlike\s+4\.0", "CC-BY-SA-4.0"),
    (r"Attribution[- ]ShareAlike\s+3\.0", "CC-BY-SA-3.0"),
    (r"Attribution\s+4\.0", "CC-BY-4.0"),
    (r"Attribution\s+3\.0", "CC-BY-3.0"),
    (r"Creative Commons Zero|CC0", "CC0-1.0"),
    (r"[Pp]ublic [Dd]omain", "public-domain"),
)


def plain_licence(text: str) -> str | None:
    """The licence named in free text (a non-DEP-5 copyright file, a sample's own note)."""
    for pattern, name in _LICENCE_WORDS:
        if re.search(pattern, text):
            return name
    return None


# --- names ---------------------------------------------------------------------------


def _parts(path: str) -> list[str]:
    """Folders and name of a path, an archive member's ('a.zip!b/c.ogg') included."""
    return re.sub(r"(\.(zip|wz|pk3|cat))!", r"\1/", path).strip("/").split("/")


def kind_of(package: str, path: str) -> str:
    p = "/".join(_parts(path.lower())[-2:])
    for kind, pattern in _KIND_RULES:
        if re.search(pattern, p):
            return kind
    return _KIND_DEFAULT.get(package, "other")


_VARIANT = re.compile(r"([._\- ]?(\d+[a-z]?|[a-z]|loop|long|short|hi|lo|[fb]))$")


def variant_stem(path: str) -> str:
    """The file's name without extension and variant suffixes: rain_11, rain_12 and
    rain_2b are all 'rain'; river_med_21 is 'river_med'."""
    stem = re.sub(r"\.[^.]+$", "", _parts(path)[-1].lower())
    while True:
        m = _VARIANT.search(stem)
        if not m or m.start() == 0 or m.group(1).isalpha():   # letters need a separator
            break
        stem = stem[:m.start()]
    return stem


def heldout_of(package: str, path: str,
               heldout: tuple[tuple[str, str], ...] = HELDOUT) -> tuple[str, str] | None:
    """The held-out file that (package, path) is or nearly duplicates: same package, same
    folder, same stem up to a variant suffix."""
    folder = _parts(path)[:-1]
    for hp, hpath in heldout:
        if hp != package:
            continue
        if hpath == path:
            return hp, hpath
        if _parts(hpath)[:-1] == folder and variant_stem(hpath) == variant_stem(path):
            return hp, hpath
    return None


def skipped(package: str, path: str) -> bool:
    return any(p == package and re.search(rx, path, re.IGNORECASE) for p, rx in SKIP)


# --- sources -------------------------------------------------------------------------


@dataclass
class Source:
    package: str
    path: str                      # inside the package
    read: Callable[[], bytes] | None = None   # member bytes; None: a file under root
    file: Path | None = None
    licence: str | None = None     # a sample's own licence note, when it carries one


_local = threading.local()


def _zip(path: Path) -> zipfile.ZipFile:
    cache = getattr(_local, "zips", None)
    if cache is None:
        cache = _local.zips = {}
    if path not in cache:
        cache[path] = zipfile.ZipFile(path)
    return cache[path]


def _catalogue(path: Path) -> list[tuple[str, bytes, str | None]]:
    """Samples of a sound catalogue: a table of (offset, size) pairs, each entry a
    length-prefixed description then a RIFF WAV. -> (name, wav bytes, licence note)."""
    data = path.read_bytes()
    count = (struct.unpack_from("<I", data, 0)[0] & 0x7FFFFFFF) // 8
    out = []
    for i in range(count):
        off, size = struct.unpack_from("<II", data, 8 * i)
        off &= 0x7FFFFFFF
        n = data[off]
        desc = data[off + 1:off + 1 + n].rstrip(b"\0").decode("utf-8", "replace")
        wav = data[off + 1 + n:off + size]
        title = re.match(r'\s*"([^"]*)"', desc)
        slug = re.sub(r"[^a-z0-9]+", "_", (title.group(1) if title else "sound").lower()).strip("_")
        note = re.search(r"License:\s*(.*)", desc)
        out.append((f"{i:02d}-{slug}.wav", wav, plain_licence(note.group(1)) if note else None))
    return out


def find_sounds(package: str, root: Path) -> list[Source]:
    """Sound files of an unpacked package: plain files, members of zip archives, samples of
    sound catalogues (.cat), sorted by path."""
    out: list[Source] = []
    for f in sorted(root.rglob("*")):
        if not f.is_file():
            continue
        rel = f.relative_to(root).as_posix()
        low = rel.lower()
        if low.endswith(SOUND_SUFFIXES):
            out.append(Source(package, rel, file=f))
        elif low.endswith(ARCHIVE_SUFFIXES):
            try:
                names = zipfile.ZipFile(f).namelist()
            except zipfile.BadZipFile:
                continue
            for name in sorted(names):
                if name.lower().endswith(SOUND_SUFFIXES):
                    out.append(Source(package, f"{rel}!{name}",
                                      read=(lambda a=f, m=name: _zip(a).read(m))))
        elif low.endswith(".cat"):
            for name, wav, note in _catalogue(f):
                out.append(Source(package, f"{rel}!{name}", read=(lambda w=wav: w),
                                  licence=note))
    return [s for s in out if not skipped(package, s.path)]


# --- decoding and checks -------------------------------------------------------------

FFMPEG = "ffmpeg"


def require_ffmpeg() -> str:
    found = shutil.which(FFMPEG)
    if not found:
        raise RuntimeError("ffmpeg not found: scripts/install_deps.sh installs it")
    return found


def _parse_wav_f32(data: bytes) -> tuple[np.ndarray, int]:
    # ffmpeg writing to a pipe cannot fill in the chunk sizes: read to the end.
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError("not a WAV stream")
    pos, rate = 12, 0
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        if cid == b"fmt ":
            rate = struct.unpack_from("<I", data, pos + 12)[0]
        if cid == b"data":
            body = data[pos + 8:]
            body = body[:len(body) // 4 * 4]
            return np.frombuffer(body, dtype="<f4").copy(), rate
        pos += 8 + size + (size & 1)
    raise ValueError("no data chunk")


def _ffmpeg(args: list[str], stdin: bytes | None) -> bytes:
    r = subprocess.run([FFMPEG, "-nostdin" if stdin is None else "-hide_banner",
                        "-v", "error", "-threads", "1", *args],
                       input=stdin, capture_output=True, timeout=600)
    if r.returncode != 0:
        raise ValueError(r.stderr.decode("utf-8", "replace").strip()[-300:] or "ffmpeg failed")
    return r.stdout


def decode_native(src: Source) -> tuple[np.ndarray, int]:
    """Mono float32 at the recording's own rate."""
    data = src.read() if src.read else None
    inp = "pipe:0" if data is not None else str(src.file)
    out = _ffmpeg(["-i", inp, "-ac", "1", "-c:a", "pcm_f32le", "-f", "wav", "pipe:1"], data)
    return _parse_wav_f32(out)


def resample(x: np.ndarray, rate_in: int, rate_out: int) -> np.ndarray:
    if rate_in == rate_out:
        return x.astype(np.float32)
    out = _ffmpeg(["-f", "f32le", "-ar", str(rate_in), "-ac", "1", "-i", "pipe:0",
                   "-af", f"aresample={rate_out}:filter_size=64", "-f", "f32le", "pipe:1"],
                  x.astype("<f4").tobytes())
    return np.frombuffer(out, dtype="<f4").astype(np.float32)


def refusal(x: np.ndarray, rate: int) -> str | None:
    """Why a decoded recording is unusable, or None. Judged at the recording's own rate
    so that every build rate keeps the same files."""
    if x.size == 0 or not np.all(np.isfinite(x)):
        return "corrupt"
    if x.size < MIN_SECONDS * rate:
        return "too short"
    rms = float(np.sqrt(np.mean(x.astype(np.float64) ** 2)))
    if np.max(np.abs(x)) <= 10 ** (SILENT_PEAK_DBFS / 20) or rms <= 10 ** (SILENT_RMS_DBFS / 20):
        return "near-silent"
    hop = rate // 100
    m = max(1, len(x) // hop)
    frames = np.sqrt(np.mean(np.square(x[:m * hop], dtype=np.float64).reshape(m, -1), axis=1))
    if np.mean(frames > 10 ** (ACTIVE_DBFS / 20)) < ACTIVE_SHARE:
        return "near-silent"
    # Flat tops: equal samples at the peak. Tonal sounds (engines, music) sit near their
    # peak often without being clipped, so closeness alone is no sign. Lossy coding smears
    # flat tops, so a clipped ogg mostly passes; the PCM files are where it shows.
    a = np.abs(x)
    top = a >= CLIP_NEAR * a.max()
    flat = top[2:] & (x[2:] == x[1:-1]) & (x[1:-1] == x[:-2])
    if np.count_nonzero(flat) > CLIP_FRACTION * x.size:
        return "clipped"
    return None


def trim_bounds(x: np.ndarray) -> tuple[int, int]:
    loud = np.flatnonzero(np.abs(x) > TRIM_LEVEL)
    return (0, 0) if loud.size == 0 else (int(loud[0]), int(loud[-1]) + 1)


@dataclass
class Decoded:
    src: Source
    audio: np.ndarray | None       # at the bank's rate, trimmed; None when refused
    native_rate: int = 0
    reason: str | None = None


def decode_for_bank(src: Source, rate: int) -> Decoded:
    try:
        x, native = decode_native(src)
    except (ValueError, OSError, subprocess.TimeoutExpired) as e:
        return Decoded(src, None, 0, f"corrupt: {_last_line(e).rsplit(': ', 1)[-1]}")
    a, b = trim_bounds(x)
    why = "near-silent" if x.size and a == b else refusal(x[a:b], native)
    x = x[a:b]
    if why:
        return Decoded(src, None, native, why)
    try:
        y = resample(x, native, rate)
    except ValueError as e:
        return Decoded(src, None, native, f"corrupt: {_last_line(e)}")
    return Decoded(src, y, native)


def _last_line(e: Exception) -> str:
    lines = str(e).strip().splitlines()
    return lines[-1][:100] if lines else type(e).__name__


# --- packages ------------------------------------------------------------------------


def deb_of(debs: Path, package: str) -> Path | None:
    found = sorted(debs.glob(f"{package}_*.deb"))
    return found[-1] if found else None


def download(packages: tuple[str, ...], debs: Path, log: Callable[[str], None] = print,
             min_rate: float = 2e6) -> list[str]:
    """apt-get download, in `debs`, of each package not already there. A big package is
    fetched only while the rate measured on the others would bring it in minutes.
    -> the packages whose .deb is there."""
    debs.mkdir(parents=True, exist_ok=True)
    got, seconds, size = [], 0.0, 0
    for p in packages:
        if deb_of(debs, p) is None:
            if p in BIG_PACKAGES and size and size / max(seconds, 1e-3) < min_rate:
                log(f"{p}: left out, downloads run at {size / max(seconds, 1e-3) / 1e6:.1f} MB/s")
                continue
            t = time.monotonic()
            r = subprocess.run(["apt-get", "download", p], cwd=debs, capture_output=True, text=True)
            if r.returncode != 0 or deb_of(debs, p) is None:
                log(f"{p}: download failed: {r.stderr.strip()[-200:]}")
                continue
            seconds += time.monotonic() - t
            size += deb_of(debs, p).stat().st_size
        got.append(p)
    return got


def deb_field(deb: Path, name: str) -> str:
    return subprocess.run(["dpkg-deb", "-f", str(deb), name], capture_output=True,
                          text=True, check=True).stdout.strip()


def unpack(deb: Path, scratch: Path) -> Path:
    """dpkg-deb -x into scratch/<package>, unless the same .deb was unpacked there."""
    dest = scratch / deb.name.split("_")[0]
    mark = dest / ".unpacked"
    if mark.exists() and mark.read_text() == deb.name:
        return dest
    if dest.exists():
        shutil.rmtree(dest)
    dest.mkdir(parents=True)
    subprocess.run(["dpkg-deb", "-x", str(deb), str(dest)], check=True)
    mark.write_text(deb.name)
    return dest


# --- the build -----------------------------------------------------------------------


def _heldout_name(e: dict) -> str:
    stem = re.sub(r"[^a-z0-9]+", "_", _parts(e["path"])[-1].rsplit(".", 1)[0].lower()).strip("_")
    return f"{e['kind']}-{e['package'].removesuffix('-data')}-{stem}.wav"


def _write_wav_f32(path: Path, x: np.ndarray, rate: int) -> None:
    data = x.astype("<f4").tobytes()
    fmt = struct.pack("<HHIIHH", 3, 1, rate, rate * 4, 4, 32)
    path.write_bytes(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)) + b"WAVE"
                     + b"fmt " + struct.pack("<I", len(fmt)) + fmt
                     + b"data" + struct.pack("<I", len(data)) + data)


def build_bank(out: str | os.PathLike, rate: int = 48000,
               debs: str | os.PathLike = "build/data/debs",
               scratch: str | os.PathLike | None = None, jobs: int = 2,
               packages: tuple[str, ...] = PACKAGES, log: Callable[[str], None] = print,
               heldout: tuple[tuple[str, str], ...] = HELDOUT) -> dict:
    """Downloads, unpacks, decodes and checks the packages' sounds and writes the bank to
    `out` (built beside it, then renamed into place). -> the index's summary."""
    out, debs = Path(out), Path(debs)
    scratch = Path(scratch) if scratch else debs.parent / "scratch"
    require_ffmpeg()
    present = download(packages, debs, log)
    sources: list[tuple[Source, str, str]] = []     # source, version, licence
    for p in present:
        deb = deb_of(debs, p)
        version = deb_field(deb, "Version")
        root = unpack(deb, scratch)
        cp = root / "usr/share/doc" / p / "copyright"
        text = cp.read_text("utf-8", "replace") if cp.exists() else ""
        stanzas = read_copyright(text)
        found = find_sounds(p, root)
        log(f"{p} {version}: {len(found)} sound files")
        for s in found:
            lic = s.licence or (licence_for(stanzas, s.path) if stanzas else plain_licence(text))
            sources.append((s, version, lic or "unknown"))

    tmp = out.with_name(out.name + ".building")
    if tmp.exists():
        shutil.rmtree(tmp)
    (tmp / "heldout").mkdir(parents=True)
    entries, refused = [], []
    offset = 0
    t0 = time.monotonic()
    with open(tmp / "noise.i16", "wb") as f, ThreadPoolExecutor(max(1, jobs)) as pool:
        results = pool.map(lambda s: decode_for_bank(s[0], rate), sources)
        for i, ((src, version, lic), d) in enumerate(zip(sources, results)):
            if i % 200 == 0:
                log(f"  {i}/{len(sources)} decoded, {time.monotonic() - t0:.0f} s")
            if d.audio is None:
                refused.append({"package": src.package, "path": src.path, "reason": d.reason})
                continue
            x = d.audio
            peak = float(np.max(np.abs(x)))
            held = heldout_of(src.package, src.path, heldout)
            e = {"package": src.package, "version": version, "path": src.path, "licence": lic,
                 "seconds": round(len(x) / rate, 3), "kind": kind_of(src.package, src.path),
                 "native_rate": d.native_rate, "gain": peak / 32767.0}
            if held is None:
                q = np.round(x / peak * 32767.0).clip(-32767, 32767).astype("<i2")
                e.update(split="train", offset=offset, length=len(q))
                f.write(q.tobytes())
                offset += len(q)
            else:
                e.update(split="heldout" if held == (src.package, src.path) else "excluded",
                         near=None if held == (src.package, src.path) else held[1],
                         length=len(x))
                if e["split"] == "heldout":
                    e["wav"] = "heldout/" + _heldout_name(e)
                    _write_wav_f32(tmp / e["wav"], x, rate)
            entries.append(e)

    missing = [f"{p} {path}" for p, path in heldout
               if p in present and not any(e["split"] == "heldout" and e["package"] == p
                                           and e["path"] == path for e in entries)]
    for m in missing:
        log(f"held-out file not found or refused: {m}")
    summary = _summary(entries, refused, rate, present, debs)
    (tmp / "index.json").write_text(json.dumps({"summary": summary, "files": entries}, indent=1))
    (tmp / "RECIPE.md").write_text(_recipe(summary, entries, refused))
    (tmp / "READY").write_text(json.dumps({"rate": rate, "files": summary["train_files"]}) + "\n")
    old = out.with_name(out.name + ".old")
    if old.exists():
        shutil.rmtree(old)
    if out.exists():
        out.rename(old)
    tmp.rename(out)
    if old.exists():
        shutil.rmtree(old)
    return summary


def _totals(entries: list[dict], key: str) -> dict[str, dict]:
    t: dict[str, dict] = {}
    for e in entries:
        r = t.setdefault(e[key], {"files": 0, "seconds": 0.0, "train_seconds": 0.0})
        r["files"] += 1
        r["seconds"] = round(r["seconds"] + e["seconds"], 3)
        if e["split"] == "train":
            r["train_seconds"] = round(r["train_seconds"] + e["seconds"], 3)
    return dict(sorted(t.items()))


def _summary(entries: list[dict], refused: list[dict], rate: int, present: list[str],
             debs: Path) -> dict:
    train = [e for e in entries if e["split"] == "train"]
    return {
        "rate": rate,
        "sample_format": "int16 little-endian, mono; file i is noise[offset:offset+length] * gain",
        "packages": {p: {"deb": deb_of(debs, p).name,
                         "sha256": hashlib.sha256(deb_of(debs, p).read_bytes()).hexdigest()}
                     for p in present},
        "train_files": len(train),
        "train_seconds": round(sum(e["seconds"] for e in train), 3),
        "heldout": [{"package": e["package"], "path": e["path"], "kind": e["kind"],
                     "seconds": e["seconds"], "wav": e["wav"]}
                    for e in entries if e["split"] == "heldout"],
        "excluded_near_duplicates": sum(e["split"] == "excluded" for e in entries),
        "per_package": _totals(entries, "package"),
        "per_kind": _totals(entries, "kind"),
        "per_licence": _totals(entries, "licence"),
        "refused": refused,
    }


def _recipe(summary: dict, entries: list[dict], refused: list[dict]) -> str:
    def hours(s: float) -> str:
        return f"{s / 3600:.3f}"

    lines = [f"# Recorded noises at {summary['rate']} Hz", "",
             f"{summary['train_files']} training files, {hours(summary['train_seconds'])} h; "
             f"{len(summary['heldout'])} held out; {summary['excluded_near_duplicates']} near "
             f"duplicates of held-out files left out; {len(refused)} refused.", ""]
    for title, key in (("package", "per_package"), ("licence", "per_licence"),
                       ("kind", "per_kind")):
        lines += [f"## Per {title}", "", f"| {title} | files | hours | training hours |",
                  "| --- | ---: | ---: | ---: |"]
        lines += [f"| {k} | {v['files']} | {hours(v['seconds'])} | {hours(v['train_seconds'])} |"
                  for k, v in summary[key].items()]
        lines.append("")
    lines += ["## Files", "", "| package | path | licence | seconds | kind | split |",
              "| --- | --- | --- | ---: | --- | --- |"]
    lines += [f"| {e['package']} | `{e['path']}` | {e['licence']} | {e['seconds']:.2f} | "
              f"{e['kind']} | {e['split']} |" for e in entries]
    lines += ["", "## Refused", "", "| package | path | reason |", "| --- | --- | --- |"]
    lines += [f"| {r['package']} | `{r['path']}` | {r['reason']} |" for r in refused]
    return "\n".join(lines) + "\n"


# --- the bank ------------------------------------------------------------------------


@dataclass(eq=False)
class NoiseBank:
    """Training files of a built bank, memory-mapped. segment() draws kinds evenly (or by
    `weight_kinds`), then a file of the kind weighted by the square root of its length."""

    path: Path
    rate: int
    files: list[dict]
    _data: np.ndarray = field(repr=False)
    kind_weights: dict[str, float] | None = None

    @classmethod
    def load(cls, path: str | os.PathLike) -> "NoiseBank":
        path = Path(path)
        if not (path / "READY").exists():
            raise FileNotFoundError(f"{path} is not a finished noise bank (no READY)")
        index = json.loads((path / "index.json").read_text())
        files = [e for e in index["files"] if e["split"] == "train"]
        if not files:
            raise ValueError(f"{path} has no training files")
        bank = cls(path, int(index["summary"]["rate"]), files,
                   np.memmap(path / "noise.i16", dtype="<i2", mode="r"))
        bank._prepare()
        return bank

    def weight_kinds(self, weights: dict[str, float]) -> None:
        """Draw each kind in proportion to its weight (1 for kinds not named) instead of
        equally often."""
        unknown = set(weights) - set(self.kinds)
        if unknown:
            raise ValueError(f"{self.path}: no noise kind {', '.join(sorted(unknown))}")
        self.kind_weights = dict(weights)
        self._prepare()

    def _prepare(self) -> None:
        self._offset = np.array([e["offset"] for e in self.files], dtype=np.int64)
        self._length = np.array([e["length"] for e in self.files], dtype=np.int64)
        long_n = int(LONG_SECONDS * self.rate)
        self._long = np.flatnonzero(self._length >= long_n)
        kinds = sorted({e["kind"] for e in self.files})
        self._kinds = []
        for k in kinds:
            idx = np.array([i for i, e in enumerate(self.files) if e["kind"] == k])
            w = np.sqrt(self._length[idx].astype(np.float64))
            self._kinds.append((k, idx, np.cumsum(w) / w.sum()))
        wl = np.sqrt(self._length[self._long].astype(np.float64)) if self._long.size else None
        self._long_cdf = None if wl is None else np.cumsum(wl) / wl.sum()
        if self.kind_weights:
            wk = np.array([float(self.kind_weights.get(k, 1.0)) for k in kinds])
            self._kind_cdf = np.cumsum(wk) / wk.sum()
        else:
            self._kind_cdf = None

    # Pickled into data-loader workers: the memory map is opened again, never copied.
    def __getstate__(self) -> dict:
        return {"path": self.path, "rate": self.rate, "files": self.files,
                "kind_weights": self.kind_weights}

    def __setstate__(self, state: dict) -> None:
        self.path, self.rate, self.files = state["path"], state["rate"], state["files"]
        self.kind_weights = state.get("kind_weights")
        self._data = np.memmap(self.path / "noise.i16", dtype="<i2", mode="r")
        self._prepare()

    @property
    def kinds(self) -> list[str]:
        return [k for k, _, _ in self._kinds]

    def pick(self, rng: np.random.Generator) -> int:
        if self._kind_cdf is None:
            kind = int(rng.integers(len(self._kinds)))
        else:
            kind = min(int(np.searchsorted(self._kind_cdf, rng.random())), len(self._kinds) - 1)
        _, idx, cdf = self._kinds[kind]
        return int(idx[min(int(np.searchsorted(cdf, rng.random())), len(idx) - 1)])

    def segment(self, rng: np.random.Generator, n: int) -> np.ndarray:
        """n samples of one recording (looped if need be) or of short events over a quiet
        bed, float32 with unit RMS."""
        if n <= 0:
            raise ValueError("n must be positive")
        for _ in range(64):
            i = self.pick(rng)
            if self._length[i] >= LONG_SECONDS * self.rate or self._long.size == 0:
                x = self._loop(i, rng, n)
            else:
                x = self._events(i, rng, n)
            r = _rms(x)
            if r > 0 and _silent_fraction(x, self.rate, r) < 0.5:
                return (x / r).astype(np.float32)
        raise RuntimeError(f"{self.path}: 64 draws in a row were silent")

    def _file(self, i: int) -> np.ndarray:
        return self._data[self._offset[i]:self._offset[i] + self._length[i]]

    def _loop(self, i: int, rng: np.random.Generator, n: int) -> np.ndarray:
        """From a random point, wrapping to the start with a 10-50 ms equal-power crossfade."""
        data = self._file(i)
        length = len(data)
        out = np.empty(n, dtype=np.float32)
        start = int(rng.integers(length))
        take = min(n, length - start)
        out[:take] = data[start:start + take]
        pos = take
        xf = min(int(rng.uniform(0.010, 0.050) * self.rate), length // 4)
        while pos < n:
            nxt = data[:min(length, n - pos + xf)].astype(np.float32)
            k = min(xf, pos, len(nxt) - 1)
            if k > 0:
                t = (np.arange(k, dtype=np.float32) + 0.5) / k
                out[pos - k:pos] = (out[pos - k:pos] * np.cos(0.5 * np.pi * t)
                                    + nxt[:k] * np.sin(0.5 * np.pi * t))
            m = min(len(nxt) - k, n - pos)
            out[pos:pos + m] = nxt[k:k + m]
            pos += m
        return out

    def _events(self, i: int, rng: np.random.Generator, n: int) -> np.ndarray:
        """Several copies of a short effect at random times (some cut by the edges) over a
        bed of a long file 10-25 dB down."""
        choices = self._long[self._long != i]
        if choices.size == 0:
            choices = self._long
        cdf = np.cumsum(np.sqrt(self._length[choices].astype(np.float64)))
        cdf /= cdf[-1]
        for _ in range(8):          # a bed that is itself silent here would leave gaps
            b = int(choices[min(int(np.searchsorted(cdf, rng.random())), len(choices) - 1)])
            bed = self._loop(b, rng, n)
            r = _rms(bed)
            if r > 0 and _silent_fraction(bed, self.rate, r) < 0.1:
                break
        out = bed * np.float32(10 ** (-rng.uniform(10, 25) / 20) / max(r, 1e-9))
        ev = self._file(i).astype(np.float32)
        ev /= max(_rms(ev), 1e-9)
        count = max(2, int(rng.poisson(rng.uniform(0.5, 3.0) * n / self.rate)))
        for pos in rng.integers(-len(ev) // 2, n, count):
            a, b0 = max(0, pos), min(n, pos + len(ev))
            if b0 > a:
                out[a:b0] += ev[a - pos:b0 - pos] * np.float32(10 ** (-rng.uniform(0, 6) / 20))
        return out


def _rms(x: np.ndarray) -> float:
    return float(np.sqrt(np.mean(np.square(x, dtype=np.float64))))


def _silent_fraction(x: np.ndarray, rate: int, rms: float) -> float:
    """Share of 10 ms frames that are (near) digital silence: peak 60 dB under the RMS."""
    hop = max(1, rate // 100)
    m = len(x) // hop
    if m == 0:
        return 0.0
    peak = np.abs(x[:m * hop]).reshape(m, hop).max(axis=1)
    return float(np.mean(peak < 1e-3 * rms))
