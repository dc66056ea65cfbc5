"""Shared fixtures: the container writer in tools/, model files and subprocess runs."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))

import qelmodel  # noqa: E402


@pytest.fixture
def write_model(tmp_path):
    """Writes a container (a qelmodel.Model or raw bytes) to a file and returns its path."""

    def write(model_or_bytes, name="model.qelmodel"):
        data = model_or_bytes if isinstance(model_or_bytes, bytes) else model_or_bytes.to_bytes()
        path = tmp_path / name
        path.write_bytes(data)
        return path

    return write


@pytest.fixture
def ten_ms_model(write_model):
    """An enhancement model framed at 48 kHz with a 480-sample (10 ms) hop."""
    return write_model(
        qelmodel.enhancement_identity_model(48000, 960, 480, model_id="ten-ms-48k"), "ten_ms.qelmodel"
    )


def _run_python(code, env=None, args=()):
    full_env = dict(os.environ)
    for key, value in (env or {}).items():
        if value is None:
            full_env.pop(key, None)
        else:
            full_env[key] = value
    return subprocess.run(
        [sys.executable, "-c", code, *args],
        env=full_env,
        capture_output=True,
        text=True,
        timeout=120,
    )


@pytest.fixture
def run_python():
    """Runs code in a fresh interpreter: run_python(code, env=None, args=()). `env` entries
    are added to (value None: removed from) the current environment."""
    return _run_python
