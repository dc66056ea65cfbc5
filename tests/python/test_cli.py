"""The command-line tool: python -m qel_sdk info MODEL."""

import io
import subprocess
import sys
from contextlib import redirect_stderr, redirect_stdout

import pytest

import qelmodel
from qel_sdk import _cli

# Part of the wheel's smoke run (scripts/test_wheel.sh).
pytestmark = pytest.mark.smoke


def run_cli(*args):
    return subprocess.run([sys.executable, "-m", "qel_sdk", *args], capture_output=True,
                          text=True, timeout=120)


def facts(stdout):
    return dict(line.split(":", 1) for line in stdout.splitlines())


@pytest.mark.parametrize(
    "make, expected",
    [
        (
            lambda: qelmodel.enhancement_identity_model(48000, 960, 480, model_id="ten-ms"),
            {"id": "ten-ms", "kind": "Enhancement", "network": "Identity",
             "native sample rate": "48000 Hz",
             "optimal block size": "160 at 16000 Hz, 441 at 44100 Hz, 480 at 48000 Hz",
             "arena sizes": "linear 0 B, stack 0 B, heap 0 B"},
        ),
        (
            lambda: qelmodel.random_model("enhancement", "dfn", rng=0, model_id="dfn-16k"),
            {"id": "dfn-16k", "kind": "Enhancement", "network": "Dfn",
             "native sample rate": "16000 Hz",
             "optimal block size": "32 at 16000 Hz, 88 at 44100 Hz, 96 at 48000 Hz",
             "arena sizes": "linear 65536 B, stack 1048576 B, heap 1048576 B"},
        ),
        (
            lambda: qelmodel.random_model("vad", "dfn_vad", rng=1),
            {"kind": "Vad", "network": "DfnVad"},
        ),
        (
            lambda: qelmodel.identity_model("bypass"),
            {"id": "bypass", "kind": "Identity", "network": "Identity",
             "native sample rate": "48000 Hz"},
        ),
    ],
    ids=["enhancement-identity", "dfn", "vad", "identity"],
)
def test_info_prints_the_model_facts(write_model, make, expected):
    path = write_model(make())
    out, err = io.StringIO(), io.StringIO()
    with redirect_stdout(out), redirect_stderr(err):
        assert _cli.main(["info", str(path)]) == 0
    assert err.getvalue() == ""
    got = {k.strip(): v.strip() for k, v in facts(out.getvalue()).items()}
    assert {"id", "kind", "network", "native sample rate", "optimal block size", "arena sizes",
            "weights"} <= set(got)
    assert set(got) <= {"id", "kind", "network", "native sample rate", "optimal block size",
                        "arena sizes", "weights", "arenas needed", "network config"}
    for key, value in expected.items():
        assert got[key] == value


def test_info_as_module(ten_ms_model):
    result = run_cli("info", str(ten_ms_model))
    assert result.returncode == 0, result.stderr
    assert "ten-ms-48k" in result.stdout and "480 at 48000 Hz" in result.stdout


@pytest.mark.parametrize(
    "content, error",
    [
        (None, "FileSystemError"),
        (b"", "ModelInvalidError"),
        (b"garbage\n" * 8, "ModelInvalidError"),
        ("version-5", "ModelVersionUnsupportedError"),
    ],
    ids=["missing", "empty", "garbage", "version-5"],
)
def test_info_on_a_bad_file_fails_with_one_line(tmp_path, content, error):
    path = tmp_path / "bad.qelmodel"
    if content == "version-5":
        content = qelmodel.identity_model().to_bytes(version=5)
    if content is not None:
        path.write_bytes(content)
    result = run_cli("info", str(path))
    assert result.returncode != 0
    assert result.stdout == ""
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert error in lines[0] and str(path) in lines[0]


def test_usage_errors_exit_non_zero():
    assert run_cli().returncode != 0
    assert run_cli("info").returncode != 0
    assert run_cli("no-such-command", "x").returncode != 0
    result = run_cli("--help")
    assert result.returncode == 0 and "info" in result.stdout

