"""Enroller and `python -m qel_sdk enroll` against the torch reference speaker network: audio at
several rates framed by the processor's transform, the voiceprint's form, refusals, and the
interpreter lock released while the network runs."""

import dataclasses
import threading

import numpy as np
import pytest

torch = pytest.importorskip("torch")
torch.set_num_threads(2)

import qel_sdk  # noqa: E402
from qel_sdk import _cli  # noqa: E402
from qelmodel import oracle_titanet as ot  # noqa: E402
from qelmodel.export import export_titanet, write_model as write_container  # noqa: E402


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    """The reference network and its model (16 kHz, hop 160, at most 64 frames), loaded."""
    net, model = ot.reference_model(seed=5)
    path = tmp_path_factory.mktemp("titanet") / "titanet.qelmodel"
    write_container(model, path)
    return net, model, path, qel_sdk.Model.from_file(path)


@pytest.fixture(scope="module")
def enroller(reference):
    return qel_sdk.Enroller(reference[3])


def speech_like(seconds, rate, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * rate)) / rate
    level = 0.2 * (1.2 + np.sin(2 * np.pi * 1.3 * t))
    voiced = sum(np.sin(2 * np.pi * f * t + rng.uniform(0, 6)) / k
                 for k, f in enumerate((140, 280, 420, 1100, 2300), 1))
    return (level * (voiced + 0.3 * rng.standard_normal(t.size))).astype(np.float32)


def rel_err(a, b):
    return float(np.abs(a - b).max() / max(np.abs(b).max(), 1e-6))


# Rates below, at and above the model's own, odd frame lengths (44.1 kHz: 1411) included; a
# trailing partial hop; audio longer than the model enrolls.
@pytest.mark.parametrize("rate, seconds", [(16000, 1.0), (16000, 0.0101), (8000, 0.73),
                                           (44100, 0.5), (48000, 1.3), (16000, 3.0)])
def test_voiceprint_matches_the_reference(reference, enroller, rate, seconds):
    net = reference[0]
    audio = speech_like(seconds, rate, seed=rate)
    got = enroller.enroll(audio, rate)
    assert got.dtype == np.float32 and got.shape == (192,)
    assert abs(float(np.linalg.norm(got.astype(np.float64))) - 1.0) < 1e-6
    spectra = ot.enrollment_spectra(audio, rate)[:ot.ENROLLMENT_FRAMES]
    expected = ot.voiceprint(net, spectra)[0]
    assert rel_err(got, expected) < 1e-4


def test_form_and_module(enroller):
    assert qel_sdk.Enroller.__module__ == "qel_sdk"
    assert qel_sdk.__all__[-2:] == ["Enroller", "models"]
    assert qel_sdk.__all__.index("Enroller") == qel_sdk.__all__.index("vad_segments") + 1
    one_hop = enroller.enroll(np.full(160, 0.1, np.float32), 16000)
    assert np.array_equal(one_hop, enroller.enroll(np.zeros(160, np.float32), 16000))
    strided = speech_like(0.5, 16000)[::2].copy()
    assert np.array_equal(enroller.enroll(speech_like(0.5, 16000)[::2], 16000),
                          enroller.enroll(strided, 16000))


@pytest.mark.parametrize("audio, rate, error", [
    (np.zeros(159, np.float32), 16000, ValueError),
    (np.zeros(0, np.float32), 16000, ValueError),
    (np.zeros(479, np.float32), 48000, ValueError),  # the hop at another rate
    (np.zeros(10, np.float32), 7999, qel_sdk.AudioConfigUnsupportedError),
    (np.array([0.0] * 400 + [np.nan] + [0.0] * 100, np.float32), 16000,
     qel_sdk.ParameterOutOfRangeError),
    (np.full(4000, np.inf, np.float32), 16000, qel_sdk.ParameterOutOfRangeError),
    (np.zeros(4000, np.float32), 7999, qel_sdk.AudioConfigUnsupportedError),
    (np.zeros(4000, np.float32), 192001, qel_sdk.AudioConfigUnsupportedError),
    (np.zeros(4000, np.float64), 16000, TypeError),
    (np.zeros((2, 4000), np.float32), 16000, TypeError),
])
def test_refused_audio(enroller, audio, rate, error):
    with pytest.raises(error):
        enroller.enroll(audio, rate)


def test_refused_models(reference, write_model):
    import qelmodel
    with pytest.raises(qel_sdk.ModelTypeUnsupportedError):
        qel_sdk.Enroller(qel_sdk.Model.from_file(write_model(
            qelmodel.enhancement_identity_model(16000, 320, 160))))
    model = reference[1]
    blocks = list(model.network.encoder.blocks)
    blocks[3] = dataclasses.replace(blocks[3], residual=None)
    broken = dataclasses.replace(model, network=dataclasses.replace(
        model.network, encoder=dataclasses.replace(model.network.encoder, blocks=blocks)))
    path = write_model(broken.to_bytes(), "broken.qelmodel")
    with pytest.raises(qel_sdk.ModelInvalidError):
        qel_sdk.Enroller(qel_sdk.Model.from_file(path))
    with pytest.raises(TypeError):
        qel_sdk.Enroller("titanet.qelmodel")


def test_zero_projection_gives_zeros(reference, tmp_path):
    net = reference[0]
    with torch.no_grad():
        saved = net.projection.weight.clone(), net.projection.bias.clone()
        net.projection.weight.zero_()
        net.projection.bias.zero_()
    try:
        model = export_titanet(net, sample_rate=16000, fft_size=512, hop_size=160,
                               window_size=400, enrollment_frames=20)
    finally:
        with torch.no_grad():
            net.projection.weight.copy_(saved[0])
            net.projection.bias.copy_(saved[1])
    write_container(model, tmp_path / "zero.qelmodel")
    v = qel_sdk.Enroller(qel_sdk.Model.from_file(tmp_path / "zero.qelmodel")).enroll(
        speech_like(0.2, 16000), 16000)
    assert np.array_equal(v, np.zeros(192, np.float32))


def test_lock_is_released_while_enrolling(enroller):
    audio = speech_like(2.4, 16000)
    done = threading.Event()
    result = {}

    def work():
        result["v"] = enroller.enroll(audio, 16000)
        done.set()

    ticks = 0
    t = threading.Thread(target=work)
    t.start()
    while not done.is_set():
        ticks += 1
    t.join()
    assert result["v"].shape == (192,)
    assert ticks > 1000


def test_cli_writes_the_voiceprint(reference, enroller, tmp_path, capsys):
    sf = pytest.importorskip("soundfile")
    audio = speech_like(1.2, 48000, seed=3)
    wav = tmp_path / "voice.wav"
    sf.write(wav, audio, 48000, subtype="FLOAT")
    out = tmp_path / "voice.npy"
    assert _cli.main(["enroll", str(wav), "--model", str(reference[2]), "-o", str(out)]) == 0
    assert np.array_equal(np.load(out), enroller.enroll(audio, 48000))
    capsys.readouterr()

    stereo = tmp_path / "stereo.wav"
    sf.write(stereo, np.stack([audio, audio], axis=1), 48000)
    short = tmp_path / "short.wav"
    sf.write(short, audio[:100], 48000, subtype="FLOAT")
    for path, text in ((stereo, "2 channels"), (short, "too short")):
        assert _cli.main(["enroll", str(path), "--model", str(reference[2]), "-o",
                          str(tmp_path / "x.npy")]) == 1
        assert text in capsys.readouterr().err


def test_export_command_writes_the_speaker_preset(tmp_path):
    import os
    import subprocess
    import sys
    from pathlib import Path

    out = tmp_path / "titanet.qelmodel"
    env = dict(os.environ, PYTHONPATH=str(Path(__file__).resolve().parents[2] / "tools"))
    run = subprocess.run([sys.executable, "-m", "qelmodel.export", "--kind", "titanet", str(out)],
                         env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert "titanet-random" in run.stdout and out.stat().st_size > 70_000_000
    v = qel_sdk.Enroller(qel_sdk.Model.from_file(out)).enroll(speech_like(0.5, 16000), 16000)
    assert v.shape == (192,) and abs(float(np.linalg.norm(v)) - 1.0) < 1e-6
