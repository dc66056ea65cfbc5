"""Audio-quality analysis from Python: analyzer_pair, Collector, Analyzer, AnalysisResult,
FileAnalyzer, and the analyze subcommand."""

import io
import json
import threading
from contextlib import redirect_stderr, redirect_stdout

import numpy as np
import pytest
import torch

import qel_sdk
import qelmodel
from qel_sdk import _cli
from qelmodel import network as nw
from qelmodel.export import export_analysis
from qelmodel.reference.analysis import ObservabilityUnet, random_analysis_net
from qelmodel.reference.dfn import noise_spectra

A = nw.Activation
RATE, FFT, HOP = 16000, 320, 160
FRAMES = 5 * RATE // HOP  # five seconds per analysis


def _unet(output_activation=A.Sigmoid):
    cfg = nw.ObservabilityUnetConfig(fft_size=FFT, unused=0, base_channels=2, conv_kernel=(3, 3),
                                     encoder_stages=2, head_1_outputs=3, head_2_outputs=7)
    head = nw.AudioInsightCrnnHeadConfig([6], A.ReLU, output_activation, 1.0)
    rng = np.random.default_rng(3)
    spectra = np.ascontiguousarray(noise_spectra(FFT, HOP, 64, rng).transpose(0, 2, 1))
    return random_analysis_net(ObservabilityUnet(cfg, head, head), spectra, rng)


@pytest.fixture(scope="module")
def unet():
    return _unet()


@pytest.fixture
def analysis_model(write_model, unet):
    """A random-weight U-Net analysing five seconds at 16 kHz; keyword arguments go to the
    exporter (weights, analysis_frames, analysis_count)."""

    def make(name="unet.qelmodel", net=None, **kw):
        kw.setdefault("analysis_frames", FRAMES)
        model = export_analysis(net or unet, sample_rate=RATE, fft_size=FFT, hop_size=HOP, **kw)
        return qel_sdk.Model.from_file(str(write_model(model, name)))

    return make


def scores(r):
    return [r.risk_score, r.speaker_reverb, r.speaker_loudness, r.interfering_speech,
            r.media_speech, r.noise, r.packet_loss]


def noise(n, seed=0):
    return (np.random.default_rng(seed).standard_normal(n) * 0.1).astype(np.float32)


def test_names_and_modules():
    names = qel_sdk.__all__
    assert names.index("analyzer_pair") == names.index("set_sdk_id") + 1
    classes = ["AnalysisResult", "Collector", "Analyzer", "FileAnalyzer"]
    assert [n for n in names if n in classes] == classes
    for name in classes + ["analyzer_pair"]:
        assert getattr(qel_sdk, name).__module__ == "qel_sdk"
    for cls in (qel_sdk.AnalysisResult, qel_sdk.Collector, qel_sdk.Analyzer):
        with pytest.raises(TypeError):
            cls()


@pytest.mark.parametrize("length, step, starts", [
    (192000, None, [0, 80000]),  # the last two seconds are never analysed
    (192000, 16000, list(range(0, 112001, 16000))),
    (0, None, [0]),  # five seconds of zeros
    (80000, 1, [0]),  # exactly one window
    (80001, 1, [0, 1]),
])
def test_file_analyzer_windows(analysis_model, length, step, starts):
    model = analysis_model()
    audio = noise(length)
    results = qel_sdk.FileAnalyzer(model).analyze(audio, RATE, step_samples=step)
    assert len(results) == len(starts)
    # Each window equals a fresh pair fed with that window's samples, zero-padded.
    collector, analyzer = qel_sdk.analyzer_pair(model)
    collector.initialize(qel_sdk.ProcessorConfig(RATE, HOP))
    for start, result in zip(starts[-2:], results[-2:]):
        analyzer.reset()
        window = np.zeros(5 * RATE, np.float32)
        part = audio[start:start + 5 * RATE]
        window[:len(part)] = part
        for o in range(0, len(window), HOP):
            collector.buffer(window[o:o + HOP])
        assert scores(analyzer.analyze_buffered()) == scores(result)


def test_file_analyzer_refusals_and_strided_input(analysis_model):
    f = qel_sdk.FileAnalyzer(analysis_model())
    audio = noise(2 * 90000)
    for kwargs in ({"sample_rate": 0}, {"sample_rate": RATE, "step_samples": 0}):
        with pytest.raises(qel_sdk.AudioConfigUnsupportedError):
            f.analyze(audio, **kwargs)
    with pytest.raises(TypeError):
        f.analyze(audio.astype(np.float64), RATE)
    # A strided view is analysed like its contiguous copy.
    strided = f.analyze(audio[::2], RATE)
    assert [scores(r) for r in strided] == [scores(r) for r in f.analyze(audio[::2].copy(), RATE)]


def test_pair_lifecycle(analysis_model):
    collector, analyzer = qel_sdk.analyzer_pair(analysis_model())
    silence = scores(analyzer.analyze_buffered())  # before anything is buffered
    block = noise(HOP)
    with pytest.raises(qel_sdk.NotInitializedError):
        collector.buffer(block)
    with pytest.raises(qel_sdk.AudioConfigUnsupportedError):
        collector.initialize(qel_sdk.ProcessorConfig(7999, HOP))
    collector.initialize(qel_sdk.ProcessorConfig(RATE, HOP))
    with pytest.raises(qel_sdk.AudioConfigMismatchError):
        collector.buffer(block[:-1])
    for i in range(FRAMES):
        collector.buffer(noise(HOP, i))
    live = scores(analyzer.analyze_buffered())
    assert live != silence
    analyzer.reset()
    assert scores(analyzer.analyze_buffered()) == silence  # until the next buffer call
    del collector  # the analyzer keeps the last snapshot
    assert scores(analyzer.analyze_buffered()) == silence


def test_collector_and_analyzer_on_two_threads(analysis_model):
    collector, analyzer = qel_sdk.analyzer_pair(analysis_model())
    collector.initialize(qel_sdk.ProcessorConfig(RATE, HOP))
    errors, done = [], threading.Event()

    def feed():
        try:
            for i in range(3 * FRAMES):
                collector.buffer(noise(HOP, i))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)
        finally:
            done.set()

    t = threading.Thread(target=feed)
    t.start()
    results = []
    while not done.is_set():
        results.append(analyzer.analyze_buffered())
    t.join()
    assert not errors and results
    assert all(np.isfinite(scores(r)).all() for r in results)


def test_risk_score_combines_the_first_head_in_float32(analysis_model):
    audio = noise(5 * RATE)

    def risk(weights, name):
        model = analysis_model(name, weights=weights)
        return np.float32(qel_sdk.FileAnalyzer(model).analyze(audio, RATE)[0].risk_score)

    a2, a0, a1 = (risk(w, f"w{i}.qelmodel") for i, w in enumerate(
        [(1.0, 0.0, 0.0), (0.0, 1.0, 0.0), (0.0, 0.0, 1.0)]))
    w = np.float32([0.3, 0.3, 0.4])
    expected = (a2 * w[0] + a0 * w[1]) + a1 * w[2]
    assert risk((0.3, 0.3, 0.4), "mixed.qelmodel") == expected


def test_repr_writes_shortest_floats(analysis_model):
    net = _unet(output_activation=A.Linear)
    with torch.no_grad():
        for head, bias in ((net.head_1, [0.5] * 3), (net.head_2, [0.5, 0.5, 1.0] + [0.5] * 4)):
            head.output.weight.zero_()
            head.output.bias.copy_(torch.tensor(bias))
    model = analysis_model("constant.qelmodel", net=net)
    _, analyzer = qel_sdk.analyzer_pair(model)
    assert repr(analyzer.analyze_buffered()) == (
        "AnalysisResult(risk_score=0.5, speaker_reverb=0.5, speaker_loudness=0.5, "
        "interfering_speech=0.5, media_speech=0.5, noise=1, packet_loss=0.5)")


def test_repr_is_the_shortest_text_that_reads_back_as_the_float32(analysis_model):
    # Constant heads put chosen values into the scores (risk_score follows head_1's last).
    net = _unet(output_activation=A.Linear)
    heads = ((net.head_1, [0.25, 0.5, 3.4028235e38]),
             (net.head_2, [1 / 3, 123456.79, 1.0, 2.5e-5, 7.0, 0.5, 1e20]))
    with torch.no_grad():
        for head, bias in heads:
            head.output.weight.zero_()
            head.output.bias.copy_(torch.tensor(bias))
    _, analyzer = qel_sdk.analyzer_pair(analysis_model("chosen.qelmodel", net=net))
    result = analyzer.analyze_buffered()
    text = repr(result)
    assert text == (
        "AnalysisResult(risk_score=3.4028235e+38, speaker_reverb=0.33333334, "
        "speaker_loudness=123456.79, interfering_speech=2.5e-05, media_speech=7, noise=1, "
        "packet_loss=1e+20)")
    written = [float(item.split("=")[1]) for item in text[len("AnalysisResult("):-1].split(", ")]
    assert [np.float32(w) for w in written] == [np.float32(v) for v in scores(result)]


def test_refused_models(write_model, analysis_model):
    identity = qel_sdk.Model.from_file(
        str(write_model(qelmodel.enhancement_identity_model(48000, 960, 480), "id.qelmodel")))
    for make in (qel_sdk.analyzer_pair, qel_sdk.FileAnalyzer):
        with pytest.raises(qel_sdk.ModelTypeUnsupportedError):
            make(identity)
        with pytest.raises(TypeError):
            make("model.qelmodel")
    # More frames required than one analysis holds: the pair exists, every analysis fails.
    _, analyzer = qel_sdk.analyzer_pair(analysis_model("count.qelmodel", analysis_frames=10,
                                                       analysis_count=11))
    with pytest.raises(qel_sdk.InternalError):
        analyzer.analyze_buffered()


def test_degenerate_network_is_refused_at_pair_creation(write_model):
    from qelmodel.reference.analysis import AudioInsightCrnn
    cfg = nw.AudioInsightCrnnConfig(segment_length=8, segment_hop=0, channels_1=2, channels_2=2,
                                    channels_3=2, conv_kernel=(3, 3), pool_1=(4, 8),
                                    pool_2=(4, 4), pool_3=(2, 2), gru_layers=1, gru_hidden=4,
                                    head_1_outputs=3, head_2_outputs=7)
    head = nw.AudioInsightCrnnHeadConfig([], A.ReLU, A.Sigmoid, 1.0)
    model = export_analysis(AudioInsightCrnn(cfg, head, head), sample_rate=RATE, fft_size=FFT,
                            hop_size=HOP, analysis_frames=FRAMES)
    loaded = qel_sdk.Model.from_file(str(write_model(model, "hop0.qelmodel")))
    with pytest.raises(qel_sdk.ModelInvalidError):
        qel_sdk.analyzer_pair(loaded)


def test_nan_input_gives_finite_scores(analysis_model):
    audio = noise(5 * RATE)
    audio[::3] = np.nan
    (result,) = qel_sdk.FileAnalyzer(analysis_model()).analyze(audio, RATE)
    assert np.isfinite(scores(result)).all()


# --- python -m qel_sdk analyze ---------------------------------------------------------------

sf = pytest.importorskip("soundfile")


def run_main(*args):
    out, err = io.StringIO(), io.StringIO()
    with redirect_stdout(out), redirect_stderr(err):
        status = _cli.main([str(a) for a in args], prog="qel-sdk")
    return status, out.getvalue(), err.getvalue()


@pytest.fixture
def model_path(tmp_path, unet):
    path = tmp_path / "unet.qelmodel"
    qelmodel.export.write_model(export_analysis(unet, sample_rate=RATE, fft_size=FFT,
                                                hop_size=HOP, analysis_frames=FRAMES), path)
    return path


def test_cli_analyze_table_json_csv(tmp_path, model_path):
    wav = tmp_path / "in.wav"
    sf.write(str(wav), noise(12 * RATE), RATE, subtype="FLOAT")
    status, out, err = run_main("analyze", wav, "--model", model_path, "--json",
                                tmp_path / "o.json", "--csv", tmp_path / "o.csv", "--step", "2.5")
    assert status == 0, err
    lines = out.splitlines()
    assert lines[0].split() == ["time", "risk", "reverb", "loudness", "interfering", "media",
                                "noise", "packet_loss"]
    assert [l.split()[0] for l in lines[1:]] == ["0.00-5.00", "2.50-7.50", "5.00-10.00"]
    doc = json.loads((tmp_path / "o.json").read_text())
    assert doc["sample_rate"] == RATE and len(doc["windows"]) == 3
    direct = qel_sdk.FileAnalyzer(qel_sdk.Model.from_file(str(model_path))).analyze(
        sf.read(str(wav), dtype="float32")[0], RATE, step_samples=40000)
    assert [w["noise"] for w in doc["windows"]] == [r.noise for r in direct]
    csv_lines = (tmp_path / "o.csv").read_text().splitlines()
    assert csv_lines[0].startswith("start,end,risk_score,") and len(csv_lines) == 4


def test_cli_analyze_plot_and_refusals(tmp_path, model_path, ten_ms_model):
    wav = tmp_path / "in.wav"
    sf.write(str(wav), noise(6 * RATE), RATE, subtype="FLOAT")
    stereo = tmp_path / "stereo.wav"
    sf.write(str(stereo), np.zeros((RATE, 2), np.float32), RATE)
    status, _, err = run_main("analyze", stereo, "--model", model_path)
    assert status == 1 and "mono" in err
    status, _, err = run_main("analyze", wav, "--model", ten_ms_model)
    assert status == 1 and "ModelTypeUnsupportedError" in err
    pytest.importorskip("matplotlib")
    png = tmp_path / "scores.png"
    status, _, err = run_main("analyze", wav, "--model", model_path, "--plot", png)
    assert status == 0, err
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
