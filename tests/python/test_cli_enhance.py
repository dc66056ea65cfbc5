"""python -m qel_sdk enhance IN OUT --model M: streaming a WAV file through a processor."""

import io
import subprocess
import sys
from contextlib import redirect_stderr, redirect_stdout
from pathlib import Path

import numpy as np
import pytest

import qelmodel
import qel_sdk
from qel_sdk import _cli

# Part of the wheel's smoke run (scripts/test_wheel.sh).
pytestmark = pytest.mark.smoke

sf = pytest.importorskip("soundfile")

SPEECH = Path(__file__).resolve().parents[3] / "shared" / "data" / "speech_noisy_snr0_48k.wav"


def run_cli(*args):
    return subprocess.run([sys.executable, "-m", "qel_sdk", *map(str, args)],
                          capture_output=True, text=True, timeout=300)


def run_main(*args, stderr=None):
    out, err = io.StringIO(), stderr if stderr is not None else io.StringIO()
    with redirect_stdout(out), redirect_stderr(err):
        status = _cli.main([str(a) for a in args], prog="qel-sdk")
    return status, out.getvalue(), err.getvalue()


def read(path):
    return sf.read(str(path), dtype="float32", always_2d=False)


@pytest.fixture
def identity(write_model):
    """Enhancement metadata with the identity network at 48 kHz (fft 960, hop 480)."""
    return write_model(qelmodel.enhancement_identity_model(48000, 960, 480), "identity.qelmodel")


@pytest.fixture
def speech():
    if not SPEECH.exists():
        pytest.skip(f"{SPEECH} is not available")
    return SPEECH


def assert_lines_up(input_path, output_path, subtype, atol=1e-5):
    original, rate = read(input_path)
    enhanced, out_rate = read(output_path)
    assert out_rate == rate and sf.info(str(output_path)).subtype == subtype
    assert sf.info(str(output_path)).format == "WAV" and enhanced.ndim == 1
    assert len(enhanced) == len(original)
    np.testing.assert_allclose(enhanced, original, atol=atol, rtol=0)


def test_enhance_speech_as_module(identity, speech, tmp_path):
    out = tmp_path / "out.wav"
    result = run_cli("enhance", speech, out, "--model", identity)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "" and result.stderr == ""  # no progress bar off a terminal
    assert_lines_up(speech, out, "PCM_16")


@pytest.mark.parametrize(
    "options",
    [["--block-size", "256"], ["--block-size", "1000"], ["--block-size", "7"],
     ["--block-size", "480", "--level", "0.5"], ["--level", "0"]],
    ids=["block-256", "block-1000", "block-7", "level-half", "level-zero"],
)
def test_enhance_speech_with_options(identity, speech, tmp_path, options):
    out = tmp_path / "out.wav"
    status, stdout, stderr = run_main("enhance", speech, out, "--model", identity, *options)
    assert (status, stderr) == (0, "")
    assert_lines_up(speech, out, "PCM_16")


# The input's precision is kept: the identity model's output matches the input to within a
# step of the input's format (2^-15 of 16 bits would hide a 24-bit input written as 16-bit).
@pytest.mark.parametrize(
    "subtype_in, option, subtype_out, atol",
    [
        ("FLOAT", [], "FLOAT", 1e-5),
        ("DOUBLE", [], "FLOAT", 1e-5),
        ("PCM_16", [], "PCM_16", 2.0**-15),
        ("PCM_16", ["--subtype", "FLOAT"], "FLOAT", 1e-5),
        ("PCM_16", ["--subtype", "PCM_24"], "PCM_24", 1e-5),
        ("FLOAT", ["--subtype", "PCM_16"], "PCM_16", 2.0**-15),
        ("PCM_24", [], "PCM_24", 2.0**-20),
        ("PCM_32", [], "PCM_32", 2.0**-20),
        ("PCM_24", ["--subtype", "PCM_16"], "PCM_16", 2.0**-15),
        ("PCM_U8", [], "PCM_16", 2.0**-15),
        ("ULAW", [], "PCM_16", 2.0**-15),
    ],
)
def test_output_sample_format(identity, tmp_path, subtype_in, option, subtype_out, atol):
    rate = 48000
    audio = (np.random.default_rng(3).standard_normal(rate) * 0.2).clip(-0.99, 0.99)
    source = tmp_path / "in.wav"
    sf.write(str(source), audio, rate, subtype=subtype_in)
    out = tmp_path / "out.wav"
    status, _, stderr = run_main("enhance", source, out, "--model", identity, *option)
    assert status == 0
    # A format other than the input's, not asked for, is said.
    if subtype_out != subtype_in and not option:
        assert stderr == f"note: {str(source)!r} is {subtype_in}; {str(out)!r} is written as " \
                         f"{subtype_out}\n"
    else:
        assert stderr == ""
    assert_lines_up(source, out, subtype_out, atol=atol)


@pytest.mark.parametrize("count", [0, 1, 100, 479, 480, 481])
def test_short_files_keep_their_length(identity, tmp_path, count):
    source = tmp_path / "in.wav"
    sf.write(str(source), np.linspace(-0.5, 0.5, count, dtype=np.float32), 48000, subtype="FLOAT")
    out = tmp_path / "out.wav"
    assert run_main("enhance", source, out, "--model", identity)[0] == 0
    assert_lines_up(source, out, "FLOAT")


def test_other_sample_rate_uses_its_optimal_block(identity, tmp_path):
    source = tmp_path / "in16k.wav"
    audio = (np.random.default_rng(4).standard_normal(16000) * 0.2).astype(np.float32)
    sf.write(str(source), audio, 16000, subtype="FLOAT")
    out = tmp_path / "out.wav"
    assert run_main("enhance", source, out, "--model", identity)[0] == 0
    assert_lines_up(source, out, "FLOAT")


def test_progress_bar_on_a_terminal_for_long_files(identity, tmp_path):
    pytest.importorskip("tqdm")

    class Terminal(io.StringIO):
        def isatty(self):
            return True

    source = tmp_path / "long.wav"
    sf.write(str(source), np.zeros(8000 * 40, np.float32), 8000, subtype="FLOAT")
    out = tmp_path / "out.wav"
    terminal = Terminal()
    status, _, shown = run_main("enhance", source, out, "--model", identity, stderr=terminal)
    assert status == 0 and "block" in shown
    assert_lines_up(source, out, "FLOAT")


def one_line_failure(result_or_tuple, *expected):
    if isinstance(result_or_tuple, tuple):
        status, stdout, stderr = result_or_tuple
    else:
        status, stdout, stderr = (result_or_tuple.returncode, result_or_tuple.stdout,
                                  result_or_tuple.stderr)
    assert status != 0
    assert stdout == ""
    lines = stderr.splitlines()
    assert len(lines) == 1, stderr
    for text in expected:
        assert text in lines[0]


@pytest.mark.parametrize(
    "case, expected",
    [
        ("missing-model", ["FileSystemError", "No such file or directory"]),
        ("garbage-model", ["ModelInvalidError"]),
        ("vad-model", ["ModelTypeUnsupportedError"]),
        ("stereo", ["2 channels", "mono"]),
        ("rate-4000", ["4000 Hz"]),
        ("missing-input", ["cannot read", "No such file or directory"]),
        ("missing-output-directory", ["cannot write", "No such file or directory"]),
        ("not-audio", ["cannot read"]),
        ("level-1.5", ["--level", "1.5"]),
        ("level-nan", ["--level", "nan"]),
    ],
)
def test_failures_are_one_line(write_model, identity, tmp_path, case, expected):
    model, source, options = identity, tmp_path / "in.wav", []
    sf.write(str(source), np.zeros(4800, np.float32), 48000)
    if case == "missing-model":
        model = tmp_path / "missing.qelmodel"
    elif case == "garbage-model":
        model = write_model(b"garbage\n" * 8, "garbage.qelmodel")
    elif case == "vad-model":
        model = write_model(qelmodel.random_model("vad", "dfn_vad", rng=1), "vad.qelmodel")
    elif case == "stereo":
        sf.write(str(source), np.zeros((4800, 2), np.float32), 48000)
    elif case == "rate-4000":
        sf.write(str(source), np.zeros(400, np.float32), 4000)
    elif case == "missing-input":
        source = tmp_path / "missing.wav"
    elif case == "not-audio":
        source.write_text("not audio\n")
    elif case.startswith("level-"):
        options = ["--level", case.split("-", 1)[1]]
    out = tmp_path / ("none/out.wav" if case == "missing-output-directory" else "out.wav")
    one_line_failure(run_main("enhance", source, out, "--model", model, *options), *expected)
    assert not out.exists()


def test_failure_as_module(tmp_path):
    source = tmp_path / "in.wav"
    sf.write(str(source), np.zeros(480, np.float32), 48000)
    result = run_cli("enhance", source, tmp_path / "out.wav", "--model", tmp_path / "none.qelmodel")
    one_line_failure(result, "enhance: error:", "none.qelmodel")


def test_without_soundfile(identity, tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "soundfile", None)  # import fails
    one_line_failure(run_main("enhance", tmp_path / "in.wav", tmp_path / "out.wav", "--model",
                              identity), "soundfile")


@pytest.mark.parametrize(
    "args",
    [
        ["enhance", "in.wav", "out.wav", "--model", "m.qelmodel", "--model-id", "m"],
        ["enhance", "in.wav", "--model", "m.qelmodel"],
        ["enhance", "in.wav", "out.wav", "--model", "m", "--block-size", "0"],
        ["enhance", "in.wav", "out.wav", "--model", "m", "--block-size", "-480"],
        ["enhance", "in.wav", "out.wav", "--model", "m", "--block-size", "x"],
        ["enhance", "in.wav", "out.wav", "--model", "m", "--level", "high"],
        ["enhance", "in.wav", "out.wav", "--model", "m", "--subtype", "ULAW"],
    ],
    ids=["model-and-model-id", "no-output", "block-zero", "block-negative", "block-text", "level-text",
         "subtype"],
)
def test_usage_errors(args):
    with pytest.raises(SystemExit) as info:
        run_main(*args)
    assert info.value.code == 2


def test_help_says_mono_only():
    result = run_cli("enhance", "--help")
    assert result.returncode == 0
    text = " ".join(result.stdout.split())
    assert "mono" in text and "Multichannel files are refused" in text
    assert "--block-size" in text and "--level" in text
    assert "enhance" in run_cli("--help").stdout


def listing(directory):
    return sorted(p.name for p in Path(directory).iterdir())


@pytest.mark.parametrize("link", ["same-name", "other-spelling", "symlink", "hardlink"])
def test_output_that_is_the_input_is_refused(identity, tmp_path, monkeypatch, link):
    source = tmp_path / "in.wav"
    sf.write(str(source), np.linspace(-0.5, 0.5, 4800, dtype=np.float32), 48000, subtype="FLOAT")
    before = source.read_bytes()
    out = tmp_path / "out.wav"
    if link == "same-name":
        out = source
    elif link == "other-spelling":
        (tmp_path / "sub").mkdir()
        monkeypatch.chdir(tmp_path / "sub")
        out = Path("..") / "sub" / ".." / "in.wav"
    elif link == "symlink":
        out.symlink_to(source)
    else:
        out.hardlink_to(source)
    one_line_failure(run_main("enhance", source, out, "--model", identity), "is the input")
    assert source.read_bytes() == before


def test_output_through_a_symlink_replaces_the_linked_file(identity, tmp_path):
    source, real, link = tmp_path / "in.wav", tmp_path / "real.wav", tmp_path / "link.wav"
    sf.write(str(source), np.linspace(-0.5, 0.5, 4800, dtype=np.float32), 48000, subtype="FLOAT")
    real.write_bytes(b"old")
    link.symlink_to(real)
    assert run_main("enhance", source, link, "--model", identity)[0] == 0
    assert link.is_symlink()
    assert_lines_up(source, real, "FLOAT")


def long_input(tmp_path, seconds=10, rate=48000):
    source = tmp_path / "in" / "long.wav"
    source.parent.mkdir()
    audio = (np.random.default_rng(5).standard_normal(seconds * rate) * 0.1).astype(np.float32)
    sf.write(str(source), audio, rate, subtype="FLOAT")
    return source


def test_a_file_size_limit_leaves_the_old_output(identity, tmp_path):
    import resource

    source = long_input(tmp_path)
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    out = out_dir / "out.wav"
    out.write_bytes(b"the old output")
    limit = 256 * 1024  # the output takes 1.9 MB

    def limited():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    result = subprocess.run([sys.executable, "-m", "qel_sdk", "enhance", str(source), str(out),
                             "--model", str(identity)], capture_output=True, text=True,
                            timeout=300, preexec_fn=limited)
    one_line_failure(result, "cannot write", "File too large")
    assert out.read_bytes() == b"the old output"
    assert listing(out_dir) == ["out.wav"]


def run_in_private_mount(options, directory, argv):
    """Runs argv with a fresh tmpfs (mount `options`) on `directory`, in a mount namespace of
    its own; (status, stdout, stderr, the directory's names afterwards)."""
    script = ('mount -t tmpfs -o "$1" qel-test "$2" || exit 99; d="$2"; shift 2; '
              '"$@" > /dev/null; rc=$?; ls -A "$d"; exit $rc')
    try:
        result = subprocess.run(["unshare", "-rm", "sh", "-c", script, "sh", options,
                                 str(directory), *map(str, argv)],
                                capture_output=True, text=True, timeout=300)
    except FileNotFoundError:
        pytest.skip("unshare is not available")
    if result.returncode == 99 or "unshare:" in result.stderr:
        pytest.skip(f"cannot mount a private tmpfs: {result.stderr.strip()}")
    return result.returncode, result.stdout.split(), result.stderr


@pytest.mark.parametrize(
    "options, cause",
    [("size=128k", "No space left on device"), ("ro", "Read-only file system")],
    ids=["full-disk", "read-only"],
)
def test_a_failing_file_system_leaves_nothing_and_names_the_cause(identity, tmp_path, options,
                                                                   cause):
    source = long_input(tmp_path)
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    status, names, stderr = run_in_private_mount(options, out_dir, [
        sys.executable, "-m", "qel_sdk", "enhance", source, out_dir / "out.wav", "--model",
        identity])
    one_line_failure((status, "", stderr), "cannot write", cause)
    assert names == []


def test_ctrl_c_while_writing_exits_130_quietly_and_leaves_nothing(identity, tmp_path,
                                                                   monkeypatch):
    source = long_input(tmp_path)
    out = tmp_path / "out.wav"
    write = sf.SoundFile.write

    def interrupted(self, data):
        write(self, data[: len(data) // 2])
        raise KeyboardInterrupt

    monkeypatch.setattr(sf.SoundFile, "write", interrupted)
    assert run_main("enhance", source, out, "--model", identity) == (130, "", "")
    assert listing(tmp_path) == ["identity.qelmodel", "in"]


def whole_file_enhancement(model_path, audio, rate, block):
    """What enhance writes, computed over the whole recording in memory: the input padded
    with `delay` zeros to whole blocks, processed, and the first `delay` samples dropped."""
    model = qel_sdk.Model.from_file(str(model_path))
    processor = qel_sdk.Processor(model, qel_sdk.ProcessorConfig(rate, block))
    delay = processor.get_context().get_audio_delay()
    blocks = -(-(len(audio) + delay) // block)
    padded = np.zeros(blocks * block, np.float32)
    padded[:len(audio)] = audio
    out = np.concatenate([processor.process(padded[k * block:(k + 1) * block])
                          for k in range(blocks)])
    return out[delay:delay + len(audio)]


@pytest.mark.parametrize(
    "model, seconds, block, step",
    [("shipped", 3.3, 480, 7), ("shipped", 1.01, 100, 1), ("identity", 2.0, 7, 3),
     ("identity", 0.004, 480, 1)],
    ids=["shipped-480", "shipped-100", "identity-7", "identity-shorter-than-the-delay"],
)
def test_streamed_output_equals_the_whole_file_result(identity, tmp_path, monkeypatch, model,
                                                      seconds, block, step):
    model_path = qel_sdk.models.default_enhancement() if model == "shipped" else identity
    rate = 48000
    if SPEECH.exists():
        audio, _ = read(SPEECH)
        audio = audio[:int(seconds * rate)]
    else:
        audio = (np.random.default_rng(8).standard_normal(int(seconds * rate)) * 0.1)
    audio = audio.astype(np.float32)
    source, out = tmp_path / "in.wav", tmp_path / "out.wav"
    sf.write(str(source), audio, rate, subtype="FLOAT")
    # Steps of a few blocks, so that their edges fall inside the delay and the tail.
    monkeypatch.setattr(_cli, "_STREAM_BLOCKS", step)
    assert run_main("enhance", source, out, "--model", model_path, "--block-size", block)[0] == 0
    enhanced, _ = read(out)
    np.testing.assert_array_equal(enhanced, whole_file_enhancement(model_path, audio, rate, block))


def test_memory_stays_flat_whatever_the_length(identity, tmp_path):
    import tracemalloc

    rate = 48000
    peaks = {}
    for seconds in (5, 60):
        source = tmp_path / f"in{seconds}.wav"
        sf.write(str(source), np.zeros(seconds * rate, np.float32), rate, subtype="FLOAT")
        tracemalloc.start()
        try:
            assert run_main("enhance", source, tmp_path / "out.wav", "--model", identity)[0] == 0
            peaks[seconds] = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
    # A minute of samples is 11.5 MB; a step of the stream is about a second.
    assert peaks[60] < 2 * peaks[5] + 1_000_000, peaks
    assert peaks[60] < 4_000_000, peaks


def test_ctrl_c_inside_the_writer_callback_is_quiet_too(identity, tmp_path, monkeypatch):
    import os

    source = long_input(tmp_path)
    real_fdopen = os.fdopen

    class Interrupting:
        """The output file, interrupted in its third write (inside soundfile's callback)."""

        def __init__(self, f):
            self._f, self._writes = f, 0

        def write(self, data):
            self._writes += 1
            if self._writes == 3:
                raise KeyboardInterrupt
            return self._f.write(data)

        def __getattr__(self, name):
            return getattr(self._f, name)

    monkeypatch.setattr(os, "fdopen", lambda *a, **kw: Interrupting(real_fdopen(*a, **kw)))
    result = run_main("enhance", source, tmp_path / "out.wav", "--model", identity)
    monkeypatch.undo()
    assert result == (130, "", "")
    assert listing(tmp_path) == ["identity.qelmodel", "in"]
