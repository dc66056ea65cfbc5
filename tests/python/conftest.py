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


# The shared test audio beside the checkout (worktrees sit one level deeper).
NOISY_SPEECH = next((p / "shared" / "data" / "speech_noisy_snr0_48k.wav" for p in ROOT.parents
                     if (p / "shared" / "data" / "speech_noisy_snr0_48k.wav").exists()), None)


@pytest.fixture
def enhance_noisy_speech(tmp_path):
    """Runs `python -m qel_sdk enhance` over the first seconds of the noisy speech file,
    resampled to `rate`, in blocks of `block`; returns (input, output) after checking that the
    command succeeded and kept the rate and length."""
    if NOISY_SPEECH is None:
        pytest.skip("shared test audio missing")
    import numpy as np

    sf = pytest.importorskip("soundfile")

    def enhance(model_path, rate, block, seconds=4):
        audio, file_rate = sf.read(NOISY_SPEECH, dtype="float32")
        audio = audio[: seconds * file_rate]
        n = int(len(audio) * rate / file_rate)
        audio = np.interp(np.arange(n) * file_rate / rate, np.arange(len(audio)),
                          audio).astype(np.float32)
        src, dst = tmp_path / "in.wav", tmp_path / "out.wav"
        sf.write(src, audio, rate, subtype="FLOAT")
        done = subprocess.run([sys.executable, "-m", "qel_sdk", "enhance", src, dst, "--model",
                               model_path, "--block-size", str(block)], capture_output=True,
                              text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        out, out_rate = sf.read(dst, dtype="float32")
        assert out_rate == rate and out.shape == audio.shape
        return audio, out

    return enhance
