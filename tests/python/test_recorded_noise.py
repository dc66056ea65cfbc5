"""The bank of recorded noises: licence lookup in DEP-5 copyright files, held-out files and
their near duplicates, refusal of unusable recordings, a build from a small package made
here, and the bank's segments."""

import json
import pickle
import shutil
import subprocess
import zipfile

import numpy as np
import pytest
import soundfile as sf

from qelmodel.data.recorded import (NoiseBank, build_bank, heldout_of, kind_of, licence_for,
                                    plain_licence, read_copyright, refusal, variant_stem)

COPYRIGHT = """\
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: fixture

Files: *
Copyright: 2020, Someone
License: GPL-2+

Files: share/game/Data/Sounds/special.ogg
Copyright: 2020, Someone Else
License: MIT

Files: *.ogg
       *.png
Copyright: 2020, Artists
License: CC-BY-SA-3.0
Comment:
 All sounds are CC-BY-SA-3.0 except below.

Files: share/game/Data/Sounds/Droplet*.ogg
       mtg/mods/doors/sounds/*
Copyright: 2021, Dropper
License: CC0-1.0

Files: data/data.zip/sounds/gear.wav
Copyright: 2019, Gear
License: CC-BY-3.0

Files: mtg/mods/tnt/sounds/*
Copyright: 2019, Boom
License: Expat

Files: debian/*
Copyright: 2022, Packager
License: GPL-2+

License: GPL-2+
 This program is free software...
"""


@pytest.mark.parametrize("path, licence", [
    ("usr/share/games/game/Data/Sounds/wind.ogg", "CC-BY-SA-3.0"),
    # a later, more general stanza wins over an earlier, more specific one
    ("usr/share/games/game/Data/Sounds/special.ogg", "CC-BY-SA-3.0"),
    ("usr/share/games/game/Data/Sounds/Droplet2.ogg", "CC0-1.0"),
    ("usr/share/games/game/Data/Sounds/wind.wav", "GPL-2+"),
    ("usr/share/games/minetest/games/minetest_game/mods/doors/sounds/door.ogg", "CC0-1.0"),
    # another mod's sounds folder is not the tnt mod's
    ("usr/share/games/minetest/games/minetest_game/mods/fire/sounds/fire.ogg", "CC-BY-SA-3.0"),
    ("usr/share/games/minetest/games/minetest_game/mods/tnt/sounds/tnt.ogg", "Expat"),
    ("usr/share/games/rally/data.zip!sounds/gear.wav", "CC-BY-3.0"),
    ("usr/share/games/rally/data.zip!sounds/engine.wav", "GPL-2+"),
])
def test_licence_is_the_last_matching_files_stanza(path, licence):
    assert licence_for(read_copyright(COPYRIGHT), path) == licence


def test_a_copyright_file_in_free_text_is_read_for_the_licence_it_names():
    text = ("Files were downloaded from: somewhere\n\nThese files are distributed under the "
            "Creative Commons Attribution-ShareAlike\n3.0 license through explicit permission.\n")
    assert read_copyright(text) == []
    assert plain_licence(text) == "CC-BY-SA-3.0"
    assert plain_licence("License: Creative Commons Zero 1.0.") == "CC0-1.0"
    assert plain_licence("all rights reserved") is None


HELD = (("pkg", "usr/share/pkg/sounds/rain_11.ogg"),
        ("pkg", "usr/share/pkg/data.zip!audio/river_med_21.ogg"))


@pytest.mark.parametrize("package, path, kept_out", [
    ("pkg", "usr/share/pkg/sounds/rain_11.ogg", True),
    ("pkg", "usr/share/pkg/sounds/rain_12.ogg", True),
    ("pkg", "usr/share/pkg/sounds/rain.2b.ogg", True),
    ("pkg", "usr/share/pkg/sounds/rain_loop.wav", True),
    ("pkg", "usr/share/pkg/sounds/rainforest_11.ogg", False),
    ("pkg", "usr/share/pkg/sounds/drain_11.ogg", False),
    ("pkg", "usr/share/pkg/other/rain_11.ogg", False),      # another folder: another recording
    ("other", "usr/share/pkg/sounds/rain_11.ogg", False),
    ("pkg", "usr/share/pkg/data.zip!audio/river_med_22.ogg", True),
    ("pkg", "usr/share/pkg/data.zip!audio/river_fast_21.ogg", False),
])
def test_held_out_files_keep_out_their_near_duplicates(package, path, kept_out):
    assert (heldout_of(package, path, HELD) is not None) == kept_out


def test_variant_stems():
    assert [variant_stem(p) for p in ("a/wind_11.ogg", "a/day_temperate_gen_01.ogg",
                                      "a/evo7_engine_f.wav", "a/944.wav", "a/fs_grass1.ogg",
                                      "z.zip!b/You_are_Victorious!.ogg")] == [
        "wind", "day_temperate_gen", "evo7_engine", "944", "fs_grass", "you_are_victorious!"]


@pytest.mark.parametrize("package, path, kind", [
    ("hedgewars-data", "usr/share/games/hedgewars/Data/Music/Freeway.ogg", "music"),
    ("0ad-data", "usr/share/games/0ad/mods/public/public.zip!audio/actor/fauna/animal/sheep_10.ogg",
     "animal"),
    ("warzone2100-data", "usr/share/games/warzone2100/base.wz!audio/sfx/interfce/beep1.ogg",
     "other"),
    ("minetest-data", "usr/share/games/minetest/games/minetest_game/mods/default/sounds/"
                      "default_grass_footstep.1.ogg", "footsteps"),
    ("torcs-data", "usr/share/games/torcs/data/sound/viper2.wav", "engine"),
    ("torcs-data", "usr/share/games/torcs/data/sound/crash1.wav", "impact"),
])
def test_kinds_come_from_the_folder_and_name_not_the_install_prefix(package, path, kind):
    assert kind_of(package, path) == kind


RATE = 16000


def _noise(seconds, rate=RATE, seed=0, level=0.1):
    return (level * np.random.default_rng(seed).standard_normal(int(seconds * rate))
            ).astype(np.float32)


@pytest.mark.parametrize("make, reason", [
    (lambda: np.zeros(RATE, np.float32), "near-silent"),
    (lambda: _noise(1.0, level=1e-3), "near-silent"),
    (lambda: np.r_[_noise(1.0, level=1e-5), [0.1]].astype(np.float32), "near-silent"),
    # a quiet ambience is a recording: -60 dB RMS with its peaks well above that
    (lambda: _noise(2.0, level=1e-3) * (1 + 30 * (np.arange(2 * RATE) % RATE < 800)), None),
    (lambda: _noise(0.05), "too short"),
    (lambda: np.clip(_noise(1.0, level=2.0), -1, 1), "clipped"),
    (lambda: np.r_[_noise(0.5), [np.nan], _noise(0.5)].astype(np.float32), "corrupt"),
    (lambda: np.zeros(0, np.float32), "corrupt"),
    (lambda: _noise(1.0), None),
    # a loud low tone lingers near its peak without being clipped
    (lambda: np.sin(2 * np.pi * 60 * np.arange(RATE) / RATE).astype(np.float32), None),
    (lambda: np.r_[np.zeros(RATE // 2), _noise(0.5, level=0.01)].astype(np.float32), None),
])
def test_refusal(make, reason):
    assert refusal(make(), RATE) == reason


# --- a build from a package made here ---------------------------------------------------

needs_tools = pytest.mark.skipif(not (shutil.which("ffmpeg") and shutil.which("dpkg-deb")),
                                 reason="needs ffmpeg and dpkg-deb")

FIXTURE_HELD = (("fixture-sounds", "usr/share/games/fixture/sounds/wind_11.wav"),)


def _make_package(tmp_path):
    """A .deb laid out like a game's data: WAV and ogg files, a zip of sounds, a silent and a
    corrupt file, and a DEP-5 copyright file."""
    root = tmp_path / "pkg"
    snd = root / "usr/share/games/fixture/sounds"
    snd.mkdir(parents=True)
    t = np.arange(int(3.0 * 22050)) / 22050
    sf.write(snd / "wind_11.wav", _noise(6.0, 22050, 1), 22050)
    sf.write(snd / "wind_12.wav", _noise(3.0, 22050, 2), 22050)              # near duplicate
    sf.write(snd / "engine.ogg", (0.3 * np.sin(2 * np.pi * 110 * t)).astype(np.float32), 22050)
    sf.write(snd / "silence.wav", np.zeros(22050, np.float32), 22050)
    (snd / "broken.ogg").write_bytes(b"OggS" + bytes(range(256)) * 4)
    buf = tmp_path / "impact.wav"
    sf.write(buf, _noise(0.4, 44100, 3), 44100, subtype="PCM_16")
    with zipfile.ZipFile(root / "usr/share/games/fixture/data.zip", "w") as z:
        z.write(buf, "sounds/impact.wav")
        z.writestr("textures/a.png", b"not a sound")
    doc = root / "usr/share/doc/fixture-sounds"
    doc.mkdir(parents=True)
    (doc / "copyright").write_text(
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n\n"
        "Files: *\nCopyright: 2020 x\nLicense: GPL-2+\n\n"
        "Files: data/data.zip/sounds/*\nCopyright: 2020 y\nLicense: CC0-1.0\n\n"
        "Files: share/games/fixture/sounds/*.ogg\nCopyright: 2020 z\nLicense: CC-BY-3.0\n")
    (root / "DEBIAN").mkdir()
    (root / "DEBIAN/control").write_text(
        "Package: fixture-sounds\nVersion: 1.2-3\nArchitecture: all\n"
        "Maintainer: nobody <nobody@example.org>\nDescription: sounds for a test\n")
    debs = tmp_path / "debs"
    debs.mkdir()
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", str(root),
                    str(debs / "fixture-sounds_1.2-3_all.deb")], check=True, capture_output=True)
    return debs


@needs_tools
def test_build_splits_refuses_and_records_licences(tmp_path):
    debs = _make_package(tmp_path)
    out = tmp_path / "bank"
    kw = dict(rate=RATE, debs=debs, scratch=tmp_path / "scratch", jobs=2,
              packages=("fixture-sounds",), log=lambda m: None, heldout=FIXTURE_HELD)
    summary = build_bank(out, **kw)
    index = json.loads((out / "index.json").read_text())
    by = {e["path"].split("fixture/")[-1].removeprefix("sounds/"): e for e in index["files"]}
    refused = {r["path"].split("/")[-1]: r["reason"] for r in summary["refused"]}

    assert set(by) == {"wind_11.wav", "wind_12.wav", "engine.ogg", "data.zip!sounds/impact.wav"}
    assert refused["silence.wav"] == "near-silent" and refused["broken.ogg"].startswith("corrupt")
    assert {k: e["split"] for k, e in by.items()} == {
        "wind_11.wav": "heldout", "wind_12.wav": "excluded", "engine.ogg": "train",
        "data.zip!sounds/impact.wav": "train"}
    assert {k: e["licence"] for k, e in by.items()} == {
        "wind_11.wav": "GPL-2+", "wind_12.wav": "GPL-2+", "engine.ogg": "CC-BY-3.0",
        "data.zip!sounds/impact.wav": "CC0-1.0"}
    assert by["engine.ogg"]["version"] == "1.2-3"

    # training files end to end at the bank's rate, each recoverable at its recorded level
    data = np.fromfile(out / "noise.i16", dtype="<i2")
    train = [e for e in index["files"] if e["split"] == "train"]
    assert sum(e["length"] for e in train) == len(data)
    eng = by["engine.ogg"]
    assert abs(eng["seconds"] - 3.0) < 0.05 and abs(eng["length"] / RATE - eng["seconds"]) < 1e-3
    x = data[eng["offset"]:eng["offset"] + eng["length"]] * eng["gain"]
    assert abs(np.sqrt(np.mean(x ** 2)) - 0.3 / np.sqrt(2)) < 0.01

    held, held_rate = sf.read(out / by["wind_11.wav"]["wav"], dtype="float32")
    assert held_rate == RATE and abs(len(held) / RATE - 6.0) < 0.01
    # the recorded level kept (white at 22.05 kHz loses its top above 8 kHz)
    assert abs(np.sqrt(np.mean(held ** 2)) - 0.1 * np.sqrt(8000 / 11025)) < 0.005
    assert (out / "READY").exists()
    recipe = (out / "RECIPE.md").read_text()
    assert "| fixture-sounds | `usr/share/games/fixture/sounds/wind_11.wav` | GPL-2+ |" in recipe

    # again over the same directory: the same bank
    first = (data.tobytes(), (out / "index.json").read_text())
    build_bank(out, **kw)
    assert ((out / "noise.i16").read_bytes(), (out / "index.json").read_text()) == first
    assert not (tmp_path / "bank.building").exists()


# --- the bank -------------------------------------------------------------------------


def _write_bank(path, files, rate=RATE):
    """A bank directory as the build lays it out: (kind, float audio) per file."""
    path.mkdir()
    entries, chunks, offset = [], [], 0
    for i, (kind, x) in enumerate(files):
        peak = float(np.max(np.abs(x))) or 1.0
        q = np.round(x / peak * 32767).astype("<i2")
        entries.append({"package": "p", "path": f"f{i}.wav", "kind": kind, "split": "train",
                        "offset": offset, "length": len(q), "gain": peak / 32767,
                        "seconds": len(q) / rate})
        chunks.append(q)
        offset += len(q)
    np.concatenate(chunks).tofile(path / "noise.i16")
    (path / "index.json").write_text(json.dumps({"summary": {"rate": rate}, "files": entries}))
    (path / "READY").write_text("")
    return path


def _frames_rms(x, rate=RATE):
    hop = rate // 100
    m = len(x) // hop
    return np.sqrt(np.mean(x[:m * hop].reshape(m, hop).astype(np.float64) ** 2, axis=1))


@pytest.fixture
def bank(tmp_path):
    t = np.arange(int(0.3 * RATE)) / RATE
    beep = np.sin(2 * np.pi * 3000 * t) * np.hanning(len(t))
    gap = np.r_[_noise(3.0, seed=4), np.zeros(2 * RATE), _noise(3.0, seed=5)]
    return NoiseBank.load(_write_bank(tmp_path / "bank", [
        ("wind", _noise(5.0, seed=1) * np.linspace(0.2, 1.0, 5 * RATE)),
        ("engine", np.sin(2 * np.pi * 97.3 * np.arange(3 * RATE) / RATE) + 0.3),
        ("impact", beep),
        ("music", gap),
        ("other", np.zeros(3 * RATE)),            # digital silence: never to come out
    ]))


@pytest.mark.parametrize("n", [1, 160, RATE // 2, 4 * RATE, 20 * RATE])
def test_segments_have_the_length_asked_unit_rms_and_no_long_silence(bank, n):
    rng = np.random.default_rng(n)
    for _ in range(30):
        x = bank.segment(rng, n)
        assert x.dtype == np.float32 and x.shape == (n,) and np.all(np.isfinite(x))
        assert abs(np.sqrt(np.mean(x.astype(np.float64) ** 2)) - 1) < 1e-3
        if n >= RATE // 2:
            assert np.mean(_frames_rms(x) < 1e-3) < 0.5


def test_segments_are_deterministic_for_a_seed(bank):
    a = [bank.segment(np.random.default_rng(7), 8000) for _ in range(2)]
    b = bank.segment(np.random.default_rng(8), 8000)
    np.testing.assert_array_equal(a[0], a[1])
    assert not np.array_equal(a[0], b)


@pytest.mark.parametrize("weights, rain_share", [
    (None, 0.5),                  # even shares, whatever the hours
    ({"music": 3.0}, 0.25),
    ({"rain": 4.0}, 0.8),
])
def test_kinds_get_their_shares_whatever_their_hours(tmp_path, weights, rain_share):
    b = NoiseBank.load(_write_bank(tmp_path / "b", [
        ("music", _noise(60.0, seed=1)), ("music", _noise(60.0, seed=2)),
        ("rain", _noise(3.0, seed=3))]))
    if weights:
        b.weight_kinds(weights)
        b = pickle.loads(pickle.dumps(b))  # the weights reach the data-loader workers
    rng = np.random.default_rng(0)
    picks = np.array([b.pick(rng) for _ in range(4000)])
    assert abs(np.mean(picks == 2) - rain_share) < 0.03


def test_weighting_a_kind_the_bank_lacks_is_refused(bank):
    with pytest.raises(ValueError, match="no noise kind crowd"):
        bank.weight_kinds({"crowd": 2.0})


def test_a_looped_file_wraps_without_a_click(tmp_path):
    # the tone does not end where it starts: a bare wrap would jump by up to 2
    tone = np.sin(2 * np.pi * 97.3 * np.arange(3 * RATE) / RATE)
    b = NoiseBank.load(_write_bank(tmp_path / "b", [("engine", tone)]))
    rng = np.random.default_rng(1)
    smooth = 2 * np.pi * 97.3 / RATE * np.sqrt(2)   # the tone's own largest step at unit RMS
    for _ in range(10):
        x = b.segment(rng, 10 * RATE)                # at least two wraps of the 3 s file
        assert np.max(np.abs(np.diff(x))) < 1.5 * smooth


def test_short_effects_are_laid_several_times_over_a_quiet_bed(bank):
    rng = np.random.default_rng(3)
    impact = next(i for i, e in enumerate(bank.files) if e["kind"] == "impact")
    n = 4 * RATE
    band = np.abs(np.fft.rfftfreq(n, 1 / RATE) - 3000) < 300     # the effect is a 3 kHz beep
    for _ in range(10):
        x = bank._events(impact, rng, n)
        ev = np.fft.irfft(np.fft.rfft(x) * band, n)
        e_ev, e_bed = _frames_rms(ev), _frames_rms(x - ev)
        loud = e_ev > 0.3 * e_ev.max()
        assert np.count_nonzero(loud[1:] & ~loud[:-1]) + int(loud[0]) >= 2
        assert np.mean(e_bed > 1e-4 * e_ev.max()) > 0.9             # a bed, not silence
        assert np.median(e_bed) < 0.5 * np.median(e_ev[loud])        # and under the events


def test_a_bank_of_silence_refuses_rather_than_returning_zeros(tmp_path):
    b = NoiseBank.load(_write_bank(tmp_path / "b", [("other", np.zeros(3 * RATE))]))
    with pytest.raises(RuntimeError):
        b.segment(np.random.default_rng(0), 1000)


def test_the_bank_goes_to_workers_without_its_samples(bank):
    size = (bank.path / "noise.i16").stat().st_size
    blob = pickle.dumps(bank)
    assert len(blob) < size / 4
    again = pickle.loads(blob)
    assert isinstance(again._data, np.memmap)
    np.testing.assert_array_equal(again.segment(np.random.default_rng(5), 4000),
                                  bank.segment(np.random.default_rng(5), 4000))


def test_an_unfinished_bank_is_not_loaded(tmp_path):
    path = _write_bank(tmp_path / "b", [("wind", _noise(3.0))])
    (path / "READY").unlink()
    with pytest.raises(FileNotFoundError):
        NoiseBank.load(path)
