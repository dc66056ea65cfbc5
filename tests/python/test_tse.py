"""Target-speaker processors from Python: whole-processor output against the reference for both
speaker-fusion kinds, the voiceprint method and property, enhance --voiceprint and the
exporter's tse kind."""

import numpy as np
import pytest

torch = pytest.importorskip("torch")

import qel_sdk  # noqa: E402
from qel_sdk import _cli  # noqa: E402
from qelmodel import export, oracle_tse  # noqa: E402
from qelmodel.reference.dfn import random_dfn  # noqa: E402

sf = pytest.importorskip("soundfile")

VP = 192


@pytest.fixture(scope="module", params=[None, 12], ids=["direct", "hidden12"])
def tse(request, tmp_path_factory):
    """(model path, reference network, signal, two voiceprints) for one fusion kind."""
    torch.set_num_threads(min(2, torch.get_num_threads()))
    rng = np.random.default_rng(5)
    net = random_dfn(oracle_tse.tse_config(hidden=request.param), rng)
    path = tmp_path_factory.mktemp("tse") / "tse.qelmodel"
    export.write_model(export.export_tse(net, sample_rate=16000), path)
    signal = oracle_tse.speech_like_signal(120 * net.hop_size, rng)
    voices = [(rng.standard_normal(VP) * 0.5).astype(np.float32) for _ in range(2)]
    return path, net, signal, voices


def processor(path):
    model = qel_sdk.Model.from_file(str(path))
    return qel_sdk.Processor(model, qel_sdk.ProcessorConfig.optimal(model))


def test_output_matches_the_reference_with_a_strided_voiceprint_switched_midway(tse):
    path, net, signal, (a, b) = tse
    p = processor(path)
    hop, switch = net.hop_size, 70
    # Every other value of a longer array: the stored copy reads through the stride.
    strided = np.zeros(2 * VP, np.float32)
    strided[::2] = a
    p.set_voiceprint(strided[::2])
    out = []
    for h in range(len(signal) // hop):
        if h == switch:
            p.set_voiceprint(b)
        out.append(p.process(signal[h * hop:(h + 1) * hop]))
    expected = oracle_tse.processor_output(net, signal, [a, b], switch)
    out = np.concatenate(out)
    assert np.max(np.abs(out - expected)) < 1e-4 * np.max(np.abs(expected))
    # The speaker matters: the other voiceprint from the start gives another output.
    other = oracle_tse.processor_output(net, signal, [b, b], switch)
    assert np.max(np.abs(other - expected)) > 1e-2 * np.max(np.abs(expected))


def test_voiceprint_is_a_copy_kept_across_reset_and_initialise(tse):
    path, net, signal, (a, _) = tse
    p = processor(path)
    assert p.voiceprint is None
    with pytest.raises(qel_sdk.InternalError):
        p.process(signal[:net.hop_size])
    mine = a.copy()
    p.set_voiceprint(mine)
    mine[:] = 0
    got = p.voiceprint
    np.testing.assert_array_equal(got, a)
    assert got.dtype == np.float32 and got.shape == (VP,)
    got[:] = 1
    np.testing.assert_array_equal(p.voiceprint, a)
    p.get_context().reset()
    p.initialize(qel_sdk.ProcessorConfig(48000, 3 * net.hop_size * 3))
    np.testing.assert_array_equal(p.voiceprint, a)
    p.process(np.zeros(9 * net.hop_size, np.float32))


@pytest.mark.parametrize("value,error", [
    (np.zeros(VP - 1, np.float32), qel_sdk.ParameterOutOfRangeError),
    (np.zeros(VP + 1, np.float32), qel_sdk.ParameterOutOfRangeError),
    (np.zeros(0, np.float32), qel_sdk.ParameterOutOfRangeError),
    (np.zeros(VP, np.float64), TypeError),
    (np.zeros((1, VP), np.float32), TypeError),
    ([0.0] * VP, TypeError),
])
def test_refused_voiceprints_change_nothing(tse, value, error):
    p = processor(tse[0])
    with pytest.raises(error):
        p.set_voiceprint(value)
    assert p.voiceprint is None


def test_other_processors_refuse_voiceprints(write_model):
    import qelmodel
    path = write_model(qelmodel.enhancement_identity_model(48000, 960, 480))
    p = processor(path)
    with pytest.raises(qel_sdk.ModelTypeUnsupportedError):
        p.set_voiceprint(np.zeros(VP, np.float32))
    with pytest.raises(qel_sdk.ModelTypeUnsupportedError):
        p.voiceprint


@pytest.mark.asyncio
async def test_async_processor_takes_a_voiceprint_as_the_processor_does(tse, write_model):
    import qelmodel
    path, net, signal, (a, _) = tse
    model = qel_sdk.Model.from_file(str(path))
    config = qel_sdk.ProcessorConfig.optimal(model)
    sync, asynchronous = qel_sdk.Processor(model, config), qel_sdk.ProcessorAsync(model, config)
    assert asynchronous.voiceprint is None
    with pytest.raises(qel_sdk.ParameterOutOfRangeError):
        asynchronous.set_voiceprint(np.zeros(VP - 1, np.float32))
    sync.set_voiceprint(a)
    asynchronous.set_voiceprint(a[::-1].copy()[::-1])  # strided
    got = asynchronous.voiceprint
    np.testing.assert_array_equal(got, a)
    assert got.dtype == np.float32 and got.shape == (VP,)
    hop = config.block_size
    for h in range(20):
        block = signal[h * hop:(h + 1) * hop]
        np.testing.assert_array_equal(await asynchronous.process_async(block), sync.process(block))
    identity = qel_sdk.Model.from_file(str(write_model(
        qelmodel.enhancement_identity_model(48000, 960, 480))))
    other = qel_sdk.ProcessorAsync(identity)
    with pytest.raises(qel_sdk.ModelTypeUnsupportedError):
        other.set_voiceprint(a)
    with pytest.raises(qel_sdk.ModelTypeUnsupportedError):
        other.voiceprint


def run_main(*args):
    import io
    from contextlib import redirect_stderr, redirect_stdout
    out, err = io.StringIO(), io.StringIO()
    with redirect_stdout(out), redirect_stderr(err):
        status = _cli.main([str(a) for a in args], prog="qel-sdk")
    return status, err.getvalue()


def test_enhance_with_a_voiceprint_lines_up_with_the_reference(tse, tmp_path):
    path, net, signal, (a, _) = tse
    wav, out, voice = tmp_path / "in.wav", tmp_path / "out.wav", tmp_path / "voice.npy"
    sf.write(str(wav), signal, 16000, subtype="FLOAT")
    np.save(voice, a)
    status, err = run_main("enhance", wav, out, "--model", path, "--voiceprint", voice)
    assert status == 0, err
    enhanced, _ = sf.read(str(out), dtype="float32")
    # The command removes the processor's delay: N - H + look-ahead hops.
    delay = net.fft_size - net.hop_size + net.df_lookahead * net.hop_size
    padded = np.concatenate([signal, np.zeros(delay + net.hop_size, np.float32)])
    expected = oracle_tse.processor_output(net, padded, [a, a], 0)[delay:delay + len(signal)]
    assert np.max(np.abs(enhanced - expected)) < 1e-4 * np.max(np.abs(expected))


def test_enhance_refuses_missing_or_unfit_voiceprints(tse, write_model, tmp_path):
    import qelmodel
    path, _, signal, _ = tse
    wav = tmp_path / "in.wav"
    sf.write(str(wav), signal[:4000], 16000, subtype="FLOAT")
    identity = write_model(qelmodel.enhancement_identity_model(16000, 320, 160))
    np.save(tmp_path / "short.npy", np.zeros(VP - 1, np.float32))
    np.save(tmp_path / "good.npy", np.zeros(VP, np.float32))
    np.save(tmp_path / "square.npy", np.zeros((VP, 2), np.float32))
    (tmp_path / "junk.npy").write_bytes(b"not an array")
    cases = [
        ((), path, "give the speaker's voiceprint with --voiceprint"),
        (("--voiceprint", tmp_path / "short.npy"), path, "has 191 values"),
        (("--voiceprint", tmp_path / "square.npy"), path, "one-dimensional"),
        (("--voiceprint", tmp_path / "junk.npy"), path, "cannot read voiceprint"),
        (("--voiceprint", tmp_path / "good.npy"), identity, "needs a target-speaker model"),
    ]
    for extra, model, message in cases:
        out = tmp_path / "out.wav"
        status, err = run_main("enhance", wav, out, "--model", model, *extra)
        assert status != 0 and message in err, (extra, err)
        assert not out.exists()


@pytest.mark.parametrize("hidden", [None, 32])
def test_export_command_writes_a_target_speaker_model(tmp_path, hidden):
    out = tmp_path / "tse.qelmodel"
    extra = [] if hidden is None else ["--fusion-hidden", str(hidden)]
    assert export.main(["--kind", "tse", "--preset", "mid", str(out), *extra]) == 0
    model = qel_sdk.Model.from_file(str(out))
    info = qel_sdk._qel_sdk._model_info(model)
    assert info["kind"] == 1  # TseEnhancement
    fusion = "S 192" if hidden is None else f"S 192 hidden {hidden}"
    assert info["network_config"].endswith(f"speaker_fusion D 128 {fusion}")
    p = qel_sdk.Processor(model, qel_sdk.ProcessorConfig.optimal(model))
    with pytest.raises(qel_sdk.ParameterOutOfRangeError):
        p.set_voiceprint(np.zeros(VP - 1, np.float32))
    p.set_voiceprint(np.full(VP, 0.1, np.float32))
    assert np.all(np.isfinite(p.process(np.zeros(480, np.float32))))


def test_voiceprint_calls_do_not_wait_for_a_processing_thread(tse):
    import threading
    path, net, signal, (a, b) = tse
    p = processor(path)
    p.set_voiceprint(a)
    block = signal[:net.hop_size]
    errors, stop = [], threading.Event()

    def audio():
        try:
            while not stop.is_set():
                p.process(block)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    t = threading.Thread(target=audio)
    t.start()
    try:
        for k in range(200):
            v = a if k % 2 else b
            p.set_voiceprint(v)  # never "Already borrowed" while the other thread processes
            np.testing.assert_array_equal(p.voiceprint, v)
    finally:
        stop.set()
        t.join()
    assert errors == []
