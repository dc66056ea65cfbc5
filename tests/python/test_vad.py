"""The voice-activity classes end to end with random-weight detector networks: what process
reads and never writes, the errors callers see, the context's read-back and reset, recovery
from bad samples, the segment function and the vad command."""

import json
import subprocess
import sys
import threading
import warnings
from pathlib import Path

import numpy as np
import pytest

torch = pytest.importorskip("torch")

import qel_sdk  # noqa: E402
from qel_sdk import VadParameter  # noqa: E402
from qel_sdk._vad_segments import VadTrack  # noqa: E402
from qelmodel import export  # noqa: E402

import qelmodel  # noqa: E402

CLEAN = Path(__file__).resolve().parents[3] / "shared" / "data" / "speech_clean_48k.wav"


@pytest.fixture(scope="module")
def vad_model(tmp_path_factory):
    path = tmp_path_factory.mktemp("vad") / "small16k.qelmodel"
    export.write_model(export.with_measured_arenas(export.preset_vad_model("small", seed=4)),
                       path)
    return qel_sdk.Model.from_file(path)


@pytest.fixture(scope="module")
def vad_model_48k(tmp_path_factory):
    path = tmp_path_factory.mktemp("vad") / "mid48k.qelmodel"
    model = export.preset_vad_model("mid", seed=5, sample_rate=48000)
    export.write_model(export.with_measured_arenas(model), path)
    return path


def speechlike(n, rate=16000, seed=0):
    """Bursts of harmonic tones over low noise: something for the network to react to."""
    rng = np.random.default_rng(seed)
    t = np.arange(n) / rate
    envelope = (np.sin(2 * np.pi * 1.5 * t) > 0).astype(np.float32)
    voiced = sum(np.sin(2 * np.pi * f * t) / k for k, f in enumerate((180, 360, 540, 900), 1))
    return (0.3 * envelope * voiced + 0.01 * rng.standard_normal(n)).astype(np.float32)


def probabilities(vad, audio, block):
    context = vad.get_context()
    out = []
    for start in range(0, len(audio) - block + 1, block):
        vad.process(audio[start:start + block])
        out.append(context.raw_vad_probability())
    return np.array(out, dtype=np.float32)


def optimal_vad(model):
    return qel_sdk.Vad(model, qel_sdk.ProcessorConfig.optimal(model))


def test_detector_models_only(vad_model, ten_ms_model):
    with pytest.raises(qel_sdk.ModelTypeUnsupportedError):
        qel_sdk.Vad(qel_sdk.Model.from_file(ten_ms_model))
    with pytest.raises(qel_sdk.ModelTypeUnsupportedError):
        qel_sdk.Processor(vad_model)


def test_process_reads_the_block_and_never_writes_it(vad_model):
    vad = optimal_vad(vad_model)
    audio = speechlike(160 * 50)
    before = audio.copy()
    for start in range(0, len(audio), 160):
        block = audio[start:start + 160]
        assert vad.process(block) is None
    assert np.array_equal(audio.view(np.uint32), before.view(np.uint32))
    # Read-only memory is fine too: the engine only reads.
    frozen = speechlike(160)
    frozen.flags.writeable = False
    vad.process(frozen)


def test_strided_views_give_what_their_contiguous_copies_give(vad_model):
    audio = speechlike(2 * 160 * 40, seed=2)
    strided = audio[::2]
    assert not strided.flags.c_contiguous
    reversed_view = np.ascontiguousarray(strided)[::-1][::-1]
    a = probabilities(optimal_vad(vad_model), strided, 160)
    b = probabilities(optimal_vad(vad_model), np.ascontiguousarray(strided), 160)
    c = probabilities(optimal_vad(vad_model), reversed_view, 160)
    assert np.array_equal(a, b) and np.array_equal(a, c)
    assert np.all((a >= 0) & (a <= 1)) and np.ptp(a) > 0


@pytest.mark.parametrize("audio,error", [
    ([0.0] * 160, TypeError),
    (np.zeros(160, dtype=np.float64), TypeError),
    (np.zeros((1, 160), dtype=np.float32), TypeError),
    (np.zeros(161, dtype=np.float32), qel_sdk.AudioConfigMismatchError),
    (np.zeros(159, dtype=np.float32), qel_sdk.AudioConfigMismatchError),
])
def test_wrong_audio_raises(vad_model, audio, error):
    vad = optimal_vad(vad_model)
    with pytest.raises(error):
        vad.process(audio)


def test_configuration_rules(vad_model):
    vad = qel_sdk.Vad(vad_model)
    with pytest.raises(qel_sdk.NotInitializedError):
        vad.process(np.zeros(160, dtype=np.float32))
    vad.initialize(qel_sdk.ProcessorConfig(16000, 480, variable_block_size=True))
    vad.process(np.zeros(100, dtype=np.float32))
    vad.process(np.zeros(0, dtype=np.float32))
    with pytest.raises(qel_sdk.AudioConfigMismatchError):
        vad.process(np.zeros(481, dtype=np.float32))
    with pytest.raises(qel_sdk.AudioConfigUnsupportedError):
        vad.initialize(qel_sdk.ProcessorConfig(1000, 480))
    # A failed initialise leaves the detector unusable until one succeeds.
    with pytest.raises(qel_sdk.NotInitializedError):
        vad.process(np.zeros(100, dtype=np.float32))
    vad.initialize(qel_sdk.ProcessorConfig(16000, 480, variable_block_size=True))
    vad.process(np.zeros(100, dtype=np.float32))


def test_prediction_delay_includes_the_reblocking(vad_model):
    # 20 ms frames, 10 ms hops and one frame of look-ahead: 160 + 160 samples at 16 kHz.
    assert optimal_vad(vad_model).get_context().get_prediction_delay() == 320
    vad = qel_sdk.Vad(vad_model, qel_sdk.ProcessorConfig(48000, 512))
    assert vad.get_context().get_prediction_delay() > 960


def test_parameters_read_back_exactly_and_refuse_what_is_out_of_range(vad_model):
    context = optimal_vad(vad_model).get_context()
    assert context.get_parameter(VadParameter.Sensitivity) == pytest.approx(0.5)
    for parameter, value in [(VadParameter.SpeechHoldDuration, 0.013),
                             (VadParameter.MinimumSpeechDuration, 0.987654321),
                             (VadParameter.Sensitivity, 0.123456789)]:
        context.set_parameter(parameter, value)
        assert context.get_parameter(parameter) == float(np.float32(value))
    context.set_parameter(VadParameter.SpeechHoldDuration, 3.0)  # 300 hops of 10 ms
    for parameter, value in [(VadParameter.SpeechHoldDuration, 3.001),
                             (VadParameter.Sensitivity, float("nan")),
                             (VadParameter.Sensitivity, 1.5),
                             (VadParameter.MinimumSpeechDuration, -0.1)]:
        before = context.get_parameter(parameter)
        with pytest.raises(qel_sdk.ParameterOutOfRangeError):
            context.set_parameter(parameter, value)
        assert context.get_parameter(parameter) == before
    with pytest.raises(TypeError):
        context.get_parameter(1)
    with pytest.raises(TypeError):
        context.set_parameter(qel_sdk.ProcessorParameter.Bypass, 0.5)
    with pytest.warns(DeprecationWarning, match="use get_parameter"):
        assert context.parameter(VadParameter.SpeechHoldDuration) == 3.0


def test_parameter_members():
    assert repr(VadParameter.MinimumSpeechDuration) == "VadParameter.MinimumSpeechDuration"
    assert [int(p) for p in (VadParameter.SpeechHoldDuration, VadParameter.Sensitivity,
                             VadParameter.MinimumSpeechDuration)] == [0, 1, 2]
    assert VadParameter.Sensitivity == 1 and VadParameter.Sensitivity != 2
    assert VadParameter.SpeechHoldDuration != qel_sdk.ProcessorParameter.Bypass
    with pytest.raises(TypeError):
        VadParameter()
    with pytest.raises(TypeError):
        VadParameter.Sensitivity < VadParameter.MinimumSpeechDuration


def test_reset_is_seen_at_once_and_replays_like_a_fresh_detector(vad_model):
    audio = speechlike(160 * 60, seed=3)
    vad = optimal_vad(vad_model)
    context = vad.get_context()
    context.set_parameter(VadParameter.Sensitivity, 0.0)
    context.set_parameter(VadParameter.MinimumSpeechDuration, 0.0)
    first = probabilities(vad, audio, 160)
    assert context.is_speech_detected()
    context.reset()
    assert not context.is_speech_detected() and context.raw_vad_probability() == 0.0
    assert np.array_equal(probabilities(vad, audio, 160), first)
    # Contexts outlive their detector with the last values frozen.
    last = context.raw_vad_probability()
    del vad
    assert context.raw_vad_probability() == last


def test_a_bad_block_does_not_stick(vad_model):
    audio = speechlike(160 * 40, seed=4)
    fresh = probabilities(optimal_vad(vad_model), audio, 160)
    for bad in (np.nan, np.inf):
        vad = optimal_vad(vad_model)
        context = vad.get_context()
        vad.process(np.full(160, bad, dtype=np.float32))
        assert not context.is_speech_detected() and context.raw_vad_probability() == 0.0
        # The poisoned state is dropped with the hop: what follows is a fresh detector's.
        assert np.array_equal(probabilities(vad, audio, 160), fresh)


def test_context_calls_from_another_thread_during_processing(vad_model):
    vad = optimal_vad(vad_model)
    context = vad.get_context()
    stop = threading.Event()
    seen = []

    def control():
        while not stop.is_set():
            context.set_parameter(VadParameter.Sensitivity, 0.25)
            seen.append((context.is_speech_detected(), context.raw_vad_probability()))
            context.get_prediction_delay()

    worker = threading.Thread(target=control)
    worker.start()
    audio = speechlike(160 * 300, seed=5)
    try:
        for start in range(0, len(audio), 160):
            vad.process(audio[start:start + 160])
    finally:
        stop.set()
        worker.join()
    assert seen and all(0.0 <= p <= 1.0 for _, p in seen)


# Runs of decisions to segments: each block's decision covers the samples
# [k * block - delay, (k + 1) * block - delay), clipped to the recording.
@pytest.mark.parametrize("decisions,block,delay,length,expected", [
    ("0000", 10, 0, 40, []),
    ("0110", 10, 0, 40, [(1.0, 3.0)]),
    ("0110", 10, 5, 40, [(0.5, 2.5)]),
    ("1101", 10, 5, 40, [(0.0, 1.5), (2.5, 3.5)]),
    ("0011", 10, 0, 35, [(2.0, 3.5)]),
    ("1000", 10, 15, 40, []),
])
def test_segments_from_decisions(decisions, block, delay, length, expected):
    d = np.array([c == "1" for c in decisions])
    track = VadTrack(np.zeros(len(d), np.float32), d, block, delay, 10, length)
    got = track.segments()
    assert all(type(t) is float for segment in got for t in segment)  # not NumPy scalars
    assert len(got) == len(expected)
    assert np.allclose(np.reshape(got, (-1, 2)), np.reshape(expected, (-1, 2)))


def test_vad_segments_follow_the_decisions(vad_model):
    audio = speechlike(16000 * 3, seed=6)
    segments = qel_sdk.vad_segments(vad_model, audio, 16000, sensitivity=0.3,
                                    minimum_speech_duration=0.02)
    track = qel_sdk._vad_segments.track(vad_model, audio, 16000,
                                        {VadParameter.Sensitivity: 0.3,
                                         VadParameter.MinimumSpeechDuration: 0.02})
    assert segments == track.segments()
    assert all(0 <= s < e <= 3.0 for s, e in segments)
    assert all(a[1] < b[0] for a, b in zip(segments, segments[1:]))
    # The whole recording is scored, the delay's worth of tail included.
    assert len(track.decisions) * track.block >= len(audio) + track.delay
    with pytest.raises(TypeError, match="sensitivty"):
        qel_sdk.vad_segments(vad_model, audio, 16000, sensitivty=0.3)
    with pytest.raises(qel_sdk.ParameterOutOfRangeError):
        qel_sdk.vad_segments(vad_model, audio, 16000, sensitivity=2.0)


@pytest.mark.skipif(not CLEAN.exists(), reason="shared test audio missing")
def test_vad_command_on_clean_speech(vad_model_48k, tmp_path):
    plt = pytest.importorskip("matplotlib.pyplot")
    out_json, out_csv, out_png = tmp_path / "s.json", tmp_path / "s.csv", tmp_path / "s.png"
    done = subprocess.run([sys.executable, "-m", "qel_sdk", "vad", CLEAN, "--model",
                           vad_model_48k, "--sensitivity", "0.2", "--json", out_json, "--csv",
                           out_csv, "--plot", out_png], capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr
    printed = [tuple(map(float, line.split("\t"))) for line in done.stdout.splitlines()]
    written = json.loads(out_json.read_text())
    from_json = [(s["start"], s["end"]) for s in written["segments"]]
    assert len(from_json) == len(printed)
    assert np.allclose(np.reshape(from_json, (-1, 2)), np.reshape(printed, (-1, 2)), atol=1e-3)
    rows = out_csv.read_text().splitlines()
    assert rows[0] == "start,end" and len(rows) == len(printed) + 1
    image = plt.imread(out_png)
    assert image.shape[0] > 100 and image.shape[1] > 100


def test_vad_command_refuses_what_it_cannot_use(vad_model_48k, ten_ms_model, tmp_path):
    sf = pytest.importorskip("soundfile")
    wav = tmp_path / "in.wav"
    sf.write(wav, np.zeros(4800, dtype=np.float32), 48000)
    for args, message in [(["--model", ten_ms_model], "cannot detect"),
                          (["--model", vad_model_48k, "--sensitivity", "3"], "out of range")]:
        done = subprocess.run([sys.executable, "-m", "qel_sdk", "vad", wav, *args],
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 1 and message in done.stderr, done.stderr


@pytest.mark.parametrize("df_bins", [32, 40, 48, 64])
def test_a_detector_written_with_its_measured_arenas_runs(tmp_path, df_bins):
    # best fit lays a heap of exactly the measured high water out differently: at 40 and 48
    # complex bins that layout did not fit, and the exported model could not be opened
    config = export.vad_full_config(16000, **{**export.VAD_PRESETS["small"], "df_bins": df_bins})
    net = export.random_dfn_vad(config, 4)
    path = tmp_path / "vad.qelmodel"
    export.write_model(export.with_measured_arenas(export.export_dfn_vad(
        net, sample_rate=16000, model_id="vad")), path)
    vad = qel_sdk.Vad(qel_sdk.Model.from_file(path), qel_sdk.ProcessorConfig(16000, 160))
    for _ in range(3):
        vad.process(np.zeros(160, np.float32))
    assert 0.0 <= vad.get_context().raw_vad_probability() <= 1.0


def test_model_facts_describe_the_detector(vad_model):
    info = qel_sdk._qel_sdk._model_info(vad_model)
    config = export.preset_vad_config("small")
    assert info["kind"] == 2 and info["network_kind"] == 3
    assert f"conv_channels {config.conv_channels}" in info["network_config"]
    assert f"window_frames {config.window_frames}" in info["network_config"]
    assert info["needed_arena_sizes"] is not None and info["arena_problem"] is None
