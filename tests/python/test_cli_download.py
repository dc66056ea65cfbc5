"""python -m qel_sdk download, and --model-id in enhance, against a loopback catalogue."""

import io
import os
import subprocess
import sys
from contextlib import redirect_stderr, redirect_stdout

import numpy as np
import pytest

import qelmodel
from catalogue_server import CatalogueServer, manifest, sha256
from qel_sdk import _cli

V = _cli._qel_sdk.get_compatible_model_version()


class Terminal(io.StringIO):
    def isatty(self):
        return True


def run_main(*args, stderr=None):
    out, err = io.StringIO(), stderr if stderr is not None else io.StringIO()
    with redirect_stdout(out), redirect_stderr(err):
        status = _cli.main([str(a) for a in args], prog="qel-sdk")
    return status, out.getvalue(), err.getvalue()


@pytest.fixture
def catalogue(monkeypatch):
    model = qelmodel.enhancement_identity_model(48000, 960, 480, model_id="cli-id").to_bytes()
    server = CatalogueServer()
    server.add("manifest.json", manifest(
        {"ident": {f"v{V}": ("files/ident.qelmodel", "ident.qelmodel", sha256(model))}}))
    server.add("files/ident.qelmodel", model, pieces=3, interval=0.05)
    monkeypatch.setenv("QEL_MODEL_CATALOGUE_URL", server.url)
    monkeypatch.setenv("no_proxy", "*")
    server.model = model
    yield server
    server.close()


def test_download_prints_the_path(catalogue, tmp_path):
    status, out, err = run_main("download", "ident", tmp_path / "models")
    assert (status, err) == (0, "")
    assert out == f"{tmp_path / 'models' / 'ident.qelmodel'}\n"
    assert (tmp_path / "models" / "ident.qelmodel").read_bytes() == catalogue.model


def test_download_shows_bytes_and_rate_on_a_terminal(catalogue, tmp_path):
    terminal = Terminal()
    status, out, _ = run_main("download", "ident", tmp_path, stderr=terminal)
    assert status == 0
    shown = terminal.getvalue()
    assert "ident: 100%" in shown and f"{len(catalogue.model)}.0/{len(catalogue.model)}.0" in shown
    assert "B/s" in shown


def test_download_failure_is_one_line(catalogue, tmp_path):
    status, out, err = run_main("download", "absent", tmp_path)
    assert (status, out) == (1, "")
    assert err == ("qel-sdk download: error: cannot download model 'absent': "
                   "Model `absent` not found in manifest\n")


def test_module_entry_point(catalogue, tmp_path):
    r = subprocess.run([sys.executable, "-m", "qel_sdk", "download", "ident", str(tmp_path)],
                       capture_output=True, text=True, timeout=120)
    assert (r.returncode, r.stdout.strip()) == (0, str(tmp_path / "ident.qelmodel")), r.stderr


def test_enhance_with_a_model_id_uses_the_cache(catalogue, tmp_path, monkeypatch):
    sf = pytest.importorskip("soundfile")
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    audio = (np.sin(np.arange(4800) / 7.0) * 0.1).astype(np.float32)
    sf.write(str(tmp_path / "in.wav"), audio, 48000, subtype="FLOAT")
    for _ in range(2):
        status, _, err = run_main("enhance", tmp_path / "in.wav", tmp_path / "out.wav",
                                  "--model-id", "ident")
        assert status == 0, err
    cached = tmp_path / "cache" / "qel_sdk" / "ident.qelmodel"
    assert cached.read_bytes() == catalogue.model
    assert catalogue.requests("files/ident.qelmodel") == 1  # the second run kept the file
    out, rate = sf.read(str(tmp_path / "out.wav"), dtype="float32")
    assert rate == 48000 and np.allclose(out, audio, atol=1e-5)  # identity network


def test_model_and_model_id_are_alternatives(tmp_path):
    # naming neither takes the packaged default (test_default_models)
    with pytest.raises(SystemExit) as info:
        run_main("enhance", "in.wav", "out.wav", "--model", "m.qelmodel", "--model-id", "ident")
    assert info.value.code == 2


def test_cache_directory(monkeypatch, tmp_path):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path))
    assert _cli._cache_dir() == os.path.join(str(tmp_path), "qel_sdk")
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    for value in ("", "relative/cache"):  # not absolute: ignored
        monkeypatch.setenv("XDG_CACHE_HOME", value)
        assert _cli._cache_dir() == os.path.join(str(tmp_path / "home"), ".cache", "qel_sdk")
