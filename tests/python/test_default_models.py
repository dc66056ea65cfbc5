"""The models packaged with qel_sdk and the command-line tool using them when no model is
named."""

import io
from contextlib import redirect_stderr, redirect_stdout
from pathlib import Path

import numpy as np
import pytest

import qel_sdk
from qel_sdk import _cli, _qel_sdk, models

# The wheel test runs these: they prove the wheel carries its models.
pytestmark = pytest.mark.smoke

sf = pytest.importorskip("soundfile")

SPEECH = Path(__file__).resolve().parents[3] / "shared" / "data" / "speech_noisy_snr0_48k.wav"


def run_main(*args):
    out, err = io.StringIO(), io.StringIO()
    with redirect_stdout(out), redirect_stderr(err):
        status = _cli.main([str(a) for a in args], prog="qel-sdk")
    return status, out.getvalue(), err.getvalue()


def test_the_default_enhancement_model_is_a_packaged_48k_network_with_a_detector_head():
    path = Path(models.default_enhancement())
    assert path.parent == Path(qel_sdk.__file__).resolve().parent / "models"
    assert path.name == "qel_enhance_48k.qelmodel"
    model = qel_sdk.Model.from_file(str(path))
    info = _qel_sdk._model_info(model)
    assert (info["kind"], info["network_kind"]) == (0, 2)  # Enhancement, Dfn
    assert model.get_optimal_sample_rate() == 48000 and "vad channels" in info["network_config"]


def test_enhance_without_a_model_uses_the_packaged_one(tmp_path):
    if not SPEECH.exists():
        pytest.skip(f"{SPEECH} is not available")
    default_out, named_out = tmp_path / "default.wav", tmp_path / "named.wav"
    assert run_main("enhance", SPEECH, default_out) == (0, "", "")
    assert run_main("enhance", SPEECH, named_out, "--model", models.default_enhancement()) \
        == (0, "", "")
    noisy, _ = sf.read(str(SPEECH), dtype="float32")
    enhanced, rate = sf.read(str(default_out), dtype="float32")
    assert rate == 48000 and enhanced.shape == noisy.shape
    np.testing.assert_array_equal(enhanced, sf.read(str(named_out), dtype="float32")[0])
    # the network did something: the output is not the input
    assert np.mean((enhanced - noisy) ** 2) > 1e-3 * np.mean(noisy ** 2)


@pytest.mark.parametrize("command,file_name", [
    (["enhance", "IN", "OUT"], "qel_enhance_48k.qelmodel"),
    (["vad", "IN"], "qel_vad_16k.qelmodel"),
])
def test_a_missing_packaged_model_is_one_clear_error(command, file_name, tmp_path,
                                                     monkeypatch):
    monkeypatch.setattr(models, "_DIRECTORY", tmp_path / "models")
    source = tmp_path / "in.wav"
    sf.write(str(source), np.zeros(4800, np.float32), 48000)
    args = [str(source) if a == "IN" else str(tmp_path / "out.wav") if a == "OUT" else a
            for a in command]
    status, out, err = run_main(*args)
    assert status == 1 and out == ""
    assert err.startswith(f"qel-sdk {command[0]}: error: the packaged model {file_name!r} is "
                          "missing") and err.count("\n") == 1
    assert not (tmp_path / "out.wav").exists()


CLEAN = SPEECH.with_name("speech_clean_48k.wav")


def _at_rate(x, rate):
    n = int(len(x) * rate / 48000)
    return np.interp(np.arange(n) * 48000 / rate, np.arange(len(x)), x).astype(np.float32)


def _si_sdr(ref, est):
    ref, est = ref - ref.mean(), est - est.mean()
    target = np.dot(est, ref) / np.dot(ref, ref) * ref
    return 10 * np.log10(np.dot(target, target) / np.dot(est - target, est - target))


@pytest.mark.parametrize("rate", [16000, 44100, 48000])
def test_the_default_enhancement_model_cleans_real_speech_at_common_rates(rate):
    """Recorded speech in a recorded noise the model never trained on, at 0 dB: the output,
    delay removed, is much closer to the clean speech than the input at every host rate."""
    if not (SPEECH.exists() and CLEAN.exists()):
        pytest.skip("shared test audio missing")
    noisy = _at_rate(sf.read(str(SPEECH), dtype="float32")[0], rate)
    clean = _at_rate(sf.read(str(CLEAN), dtype="float32")[0], rate)[:len(noisy)]
    model = qel_sdk.Model.from_file(models.default_enhancement())
    config = qel_sdk.ProcessorConfig.optimal(model, rate)
    proc = qel_sdk.Processor(model, config)
    delay, block = proc.get_context().get_audio_delay(), config.block_size
    padded = np.zeros(-(-(len(noisy) + delay) // block) * block, np.float32)
    padded[:len(noisy)] = noisy
    out = np.concatenate([proc.process(padded[i:i + block])
                          for i in range(0, len(padded), block)])[delay:delay + len(noisy)]
    assert np.all(np.isfinite(out))
    assert _si_sdr(clean, out) > _si_sdr(clean, noisy) + 5.0
