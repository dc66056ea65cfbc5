"""Batch mode of enhance, vad and analyze: a directory or glob in, one output per file."""

import contextlib
import io
import os
import signal
import subprocess
import sys
import time
from contextlib import redirect_stderr, redirect_stdout
from pathlib import Path

import numpy as np
import pytest

import qelmodel
from qel_sdk import _batch, _cli
from qelmodel import export

sf = pytest.importorskip("soundfile")


def run_main(*args, stderr=None):
    out, err = io.StringIO(), stderr if stderr is not None else io.StringIO()
    with redirect_stdout(out), redirect_stderr(err):
        status = _cli.main([str(a) for a in args], prog="qel-sdk")
    return status, out.getvalue(), err.getvalue()


def noise(seconds, rate, seed):
    rng = np.random.default_rng(seed)
    return (rng.standard_normal(int(seconds * rate)) * 0.2).clip(-0.9, 0.9).astype(np.float32)


@pytest.fixture
def identity(write_model):
    return write_model(qelmodel.enhancement_identity_model(48000, 960, 480), "identity.qelmodel")


@pytest.fixture
def tree(tmp_path, monkeypatch):
    """in/ with two WAV files, one in in/sub/, and files a directory input must pass over;
    the working directory is tmp_path."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "in" / "sub").mkdir(parents=True)
    sf.write("in/a.wav", noise(0.3, 48000, 1), 48000, subtype="FLOAT")
    sf.write("in/b.wav", noise(0.5, 16000, 2), 16000, subtype="PCM_16")
    sf.write("in/sub/c.wav", noise(0.2, 48000, 3), 48000, subtype="PCM_24")
    sf.write("in/.hidden.wav", noise(0.1, 48000, 4), 48000)
    (tmp_path / "in" / "notes.txt").write_text("not audio\n")
    return tmp_path


def single_file_outputs(command, model, names, options_for):
    """{name: bytes} of each output of the single-file command on in/<name>."""
    expected = {}
    for name in names:
        options, outputs = options_for(name)
        status, _, stderr = run_main(command, f"in/{name}", *options, "--model", model)
        assert (status, stderr) == (0, "")
        expected.update({out: contents(path) for out, path in outputs.items()})
    return expected


def contents(path):
    """A file's bytes; for a WAV file its format and sample bits (libsndfile stamps the time
    into the header of float files)."""
    path = Path(path)
    if path.suffix != ".wav":
        return path.read_bytes()
    info = sf.info(str(path))
    raw, _ = sf.read(str(path), dtype="int32" if info.subtype.startswith("PCM") else "float32")
    return info.format, info.subtype, info.samplerate, info.channels, raw.tobytes()


def names(directory):
    """The names in `directory` but the batch manifest, sorted."""
    return sorted(n for n in os.listdir(directory) if n != _batch.MANIFEST)


def tree_bytes(root):
    """{path: contents} of the files below `root` but the batch manifest."""
    return {str(p.relative_to(root)): contents(p) for p in sorted(Path(root).rglob("*"))
            if p.is_file() and p.relative_to(root) != Path(_batch.MANIFEST)}


@pytest.mark.parametrize("jobs", ["1", "2"])
@pytest.mark.parametrize(
    "source, names",
    [("in", ["a.wav", "b.wav"]),
     ("in/*.wav", ["a.wav", "b.wav"]),
     ("in/**/*.wav", ["a.wav", "b.wav", "sub/c.wav"]),
     ("in/s*/*.wav", ["sub/c.wav"])],
    ids=["directory", "glob", "recursive-glob", "glob-in-directory-part"],
)
def test_enhance_batch_equals_single_files(tree, identity, source, names, jobs):
    def options(name):
        target = f"single-{name.replace('/', '-')}"
        return [target], {name: target}

    expected = single_file_outputs("enhance", identity, names, options)
    status, stdout, stderr = run_main("enhance", source, "out", "--model", identity, "-j", jobs)
    assert (status, stderr) == (0, "")
    assert stdout == f"{len(names)} files: {len(names)} written, 0 already complete, 0 failed\n"
    assert tree_bytes("out") == expected  # nothing else: no temporary files


@pytest.fixture(scope="module")
def detector(tmp_path_factory):
    path = tmp_path_factory.mktemp("models") / "vad.qelmodel"
    export.write_model(export.with_measured_arenas(export.preset_vad_model("small", seed=4)),
                       path)
    return path


@pytest.fixture(scope="module")
def scorer(tmp_path_factory):
    path = tmp_path_factory.mktemp("models") / "unet.qelmodel"
    model = export.analysis_preset_model("unet", seed=1, sample_rate=16000)
    export.write_model(export.with_measured_arenas(model), path)
    return path


@pytest.mark.parametrize("command, model, formats", [
    ("vad", "detector", ("json", "csv")),
    ("vad", "detector", ("csv",)),
    ("analyze", "scorer", ("json", "csv")),
])
def test_vad_and_analyze_write_their_results_per_file(tree, request, command, model, formats):
    model = request.getfixturevalue(model)
    names = ["a.wav", "b.wav", "sub/c.wav"]

    def options(name):
        stem = name[:-4]
        single = {f: f"single-{stem.replace('/', '-')}.{f}" for f in formats}
        return ([a for f in formats for a in (f"--{f}", single[f])],
                {f"{f}/{stem}.{f}": single[f] for f in formats})

    expected = single_file_outputs(command, model, names, options)
    directories = [a for f in formats for a in (f"--{f}", f)]
    status, stdout, stderr = run_main(command, "in/**/*.wav", "--model", model, *directories)
    assert (status, stderr) == (0, "")
    assert stdout == "3 files: 3 written, 0 already complete, 0 failed\n"
    written = {}
    for f in formats:
        written.update({f"{f}/{k}": v for k, v in tree_bytes(f).items()})
    assert written == expected


def test_complete_outputs_are_skipped_and_missing_ones_made(tree, identity):
    assert run_main("enhance", "in", "out", "--model", identity)[0] == 0
    complete = tree_bytes("out")
    Path("out/a.wav").write_bytes(b"kept as it is")  # an existing output counts as complete
    os.remove("out/b.wav")
    Path("out/.b.wav.0123456789ab.part").write_bytes(b"left by a killed run")
    status, stdout, stderr = run_main("enhance", "in", "out", "--model", identity)
    assert (status, stderr) == (0, "")
    assert stdout == "2 files: 1 written, 1 already complete, 0 failed\n"
    assert Path("out/a.wav").read_bytes() == b"kept as it is"
    assert contents("out/b.wav") == complete["b.wav"]


def test_vad_outputs_are_skipped_one_by_one(tree, detector):
    assert run_main("vad", "in", "--model", detector, "--json", "j")[0] == 0
    # Asking for CSV too makes each file run again for its CSV only.
    Path("j/a.json").write_text("kept")
    status, stdout, _ = run_main("vad", "in", "--model", detector, "--json", "j", "--csv", "c")
    assert status == 0 and stdout == "2 files: 2 written, 0 already complete, 0 failed\n"
    assert Path("j/a.json").read_text() == "kept" and names("c") == ["a.csv", "b.csv"]


def test_an_interrupted_file_leaves_no_output(tree, identity, monkeypatch):
    real_write = sf.SoundFile.write
    files = []

    def write_then_interrupt(self, data):
        if self not in files:
            files.append(self)
        if len(files) == 2:  # the second file dies half-written
            real_write(self, data[: len(data) // 2])
            raise KeyboardInterrupt
        real_write(self, data)

    monkeypatch.setattr(sf.SoundFile, "write", write_then_interrupt)
    status, stdout, stderr = run_main("enhance", "in", "out", "--model", identity, "-j", "1")
    assert status == 130 and stdout == "2 files: 1 written, 0 already complete, 0 failed\n"
    assert stderr == "qel-sdk enhance: interrupted; the same command finishes the batch\n"
    assert names("out") == ["a.wav"]  # neither b.wav nor its temporary file
    monkeypatch.setattr(sf.SoundFile, "write", real_write)
    status, stdout, _ = run_main("enhance", "in", "out", "--model", identity)
    assert status == 0 and stdout == "2 files: 1 written, 1 already complete, 0 failed\n"
    assert sf.info("out/b.wav").frames == sf.info("in/b.wav").frames


def test_a_killed_batch_leaves_only_complete_outputs(tmp_path, identity):
    source = tmp_path / "in"
    source.mkdir()
    audio = noise(3.0, 48000, 5)
    sf.write(source / "f000.wav", audio, 48000, subtype="FLOAT")
    for i in range(1, 60):
        os.symlink(source / "f000.wav", source / f"f{i:03}.wav")
    assert run_main("enhance", source / "f000.wav", tmp_path / "one.wav", "--model", identity)[0] == 0
    reference = contents(tmp_path / "one.wav")
    out = tmp_path / "out"
    batch = subprocess.Popen([sys.executable, "-m", "qel_sdk", "enhance", source, out, "--model",
                              identity, "-j", "2"], start_new_session=True,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 120
        while not (out.exists() and len([n for n in os.listdir(out) if n.endswith(".wav")]) >= 3):
            assert batch.poll() is None and time.monotonic() < deadline
            time.sleep(0.01)
    finally:
        os.killpg(batch.pid, signal.SIGKILL)  # the batch and its workers, mid-file
        batch.wait()
    done = [n for n in os.listdir(out) if n.endswith(".wav")]
    assert 3 <= len(done) < 60
    for name in done:
        assert contents(out / name) == reference
    status, stdout, _ = run_main("enhance", source, out, "--model", identity, "-j", "2")
    assert status == 0 and f"{len(done)} already complete, 0 failed" in stdout
    finished = sorted(n for n in os.listdir(out) if not n.startswith("."))
    assert finished == sorted(os.listdir(source))


def test_failing_files_are_reported_and_the_rest_go_on(tree, identity):
    sf.write("in/stereo.wav", np.zeros((480, 2), np.float32), 48000)
    Path("in/broken.wav").write_text("not audio\n")
    sf.write("in/slow.wav", np.zeros(400, np.float32), 4000)  # a rate the model refuses
    status, stdout, stderr = run_main("enhance", "in", "out", "--model", identity, "-j", "2")
    assert status == 1
    assert stdout == "5 files: 2 written, 0 already complete, 3 failed\n"
    lines = sorted(stderr.splitlines())
    assert len(lines) == 3
    for line, (name, text) in zip(lines, [("broken.wav", "cannot read"),
                                          ("slow.wav", "4000 Hz"),
                                          ("stereo.wav", "2 channels")]):
        assert line.startswith(f"qel-sdk enhance: error: {os.path.join('in', name)}: ")
        assert text in line
    assert names("out") == ["a.wav", "b.wav"]


@pytest.mark.parametrize(
    "args, expected",
    [
        (["enhance", "in/*.flac", "out"], "no files match 'in/*.flac'"),
        (["enhance", "empty", "out"], "no .wav files in 'empty'"),
        (["enhance", "in", "in"], "would replace an input"),
        (["enhance", "in", "in/a.wav"], "is not a directory"),
        (["vad", "in"], "--json and/or --csv and/or --plot"),
        (["enhance", "in/a.wav", "one.wav", "-j", "2"], "-j and --ray take a directory"),
        (["analyze", "in/a.wav", "--ray", "127.0.0.1:1"], "-j and --ray take a directory"),
        (["enhance", "in", "out", "--model", "missing.qelmodel"], "cannot load model"),
    ],
    ids=["no-match", "empty-directory", "output-is-input", "output-is-a-file", "no-output",
         "jobs-for-one-file", "ray-for-one-file", "missing-model"],
)
def test_batch_refusals_are_one_line(tree, identity, args, expected):
    os.mkdir("empty")
    if "--model" not in args:
        args = args + ["--model", identity]
    status, stdout, stderr = run_main(*args)
    assert status == 1 and stdout == ""
    assert len(stderr.splitlines()) == 1 and expected in stderr, stderr
    assert not os.path.exists("out")


def test_ray_missing_is_one_line(tree, identity, monkeypatch):
    monkeypatch.setitem(sys.modules, "ray", None)  # import fails
    status, _, stderr = run_main("enhance", "in", "out", "--model", identity, "--ray", "auto")
    assert status == 1 and "--ray needs the ray package" in stderr


def test_one_progress_bar_for_the_batch_on_a_terminal(tree, identity):
    pytest.importorskip("tqdm")

    class Terminal(io.StringIO):
        def isatty(self):
            return True

    Path("in/broken.wav").write_text("not audio\n")
    status, _, shown = run_main("enhance", "in", "out", "--model", identity, stderr=Terminal())
    assert status == 1
    assert "file" in shown and "block" not in shown  # no per-file bars
    assert "qel-sdk enhance: error: in/broken.wav: cannot read" in shown


def test_help_describes_batch_mode():
    for command in ("enhance", "vad", "analyze"):
        done = subprocess.run([sys.executable, "-m", "qel_sdk", command, "--help"],
                              capture_output=True, text=True, timeout=60)
        text = " ".join(done.stdout.split())
        assert done.returncode == 0 and "-j N" in text and "--ray ADDRESS" in text
        assert "directory" in text and "skipped" in text


def session_processes(sid):
    """Ids of the processes whose session is `sid`."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = Path("/proc", entry, "stat").read_text()
            except OSError:
                continue
            state, _, _, session = stat.rsplit(")", 1)[1].split()[:4]
            if int(session) == sid and state != "Z":
                found.append(int(entry))
    return found


@pytest.fixture(scope="module")
def ray_cluster():
    """A Ray head on the loopback with two CPUs, in a session of its own: (address, env)."""
    pytest.importorskip("ray.data")
    import secrets
    import shutil
    import socket
    import tempfile

    ray = Path(sys.executable).with_name("ray")
    if not ray.exists():
        pytest.skip("the ray command is not installed")
    temp = tempfile.mkdtemp(prefix="qelray")  # its socket paths must stay short
    token = Path(temp, "token")
    token.touch(mode=0o600)
    token.write_text(secrets.token_hex(32))
    # Token authentication as Ray requires it; the node address stays on the loopback.
    env = dict(os.environ, RAY_AUTH_TOKEN_PATH=str(token), RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER="0")
    # Free ports instead of the fixed defaults, which another cluster may hold.
    sockets = [socket.socket() for _ in range(3)]
    for s in sockets:
        s.bind(("127.0.0.1", 0))
    port, client_port, agent_port = (s.getsockname()[1] for s in sockets)
    for s in sockets:
        s.close()
    log = Path(temp, "head.log")
    with open(log, "w") as f:
        head = subprocess.Popen([ray, "start", "--head", "--block", "--node-ip-address",
                                 "127.0.0.1", "--port", str(port), "--num-cpus", "2",
                                 "--ray-client-server-port", str(client_port),
                                 "--dashboard-agent-listen-port", str(agent_port),
                                 "--include-dashboard", "false", "--temp-dir", temp,
                                 "--disable-usage-stats"], env=env, stdout=f,
                                stderr=subprocess.STDOUT, start_new_session=True)
    try:
        deadline = time.monotonic() + 120
        while "Ray runtime started" not in log.read_text():
            assert head.poll() is None and time.monotonic() < deadline, log.read_text()
            time.sleep(0.2)
        yield f"127.0.0.1:{port}", env
    finally:
        os.killpg(head.pid, signal.SIGTERM)
        deadline = time.monotonic() + 5
        while session_processes(head.pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        for pid in session_processes(head.pid):  # daemons that outlived the head
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        head.wait()
        shutil.rmtree(temp, ignore_errors=True)


def test_ray_batch_equals_the_local_batch(tree, identity, ray_cluster):
    address, env = ray_cluster
    Path("in/broken.wav").write_text("not audio\n")

    def batch(*args):
        return subprocess.run([sys.executable, "-m", "qel_sdk", "enhance", "in/**/*.wav", *args,
                               "--model", identity], env=env, capture_output=True, text=True,
                              timeout=300)

    local = batch("local", "-j", "2")
    remote = batch("remote", "--ray", address)
    for done in (local, remote):
        assert done.returncode == 1
        assert done.stdout == "4 files: 3 written, 0 already complete, 1 failed\n"
        ours = [line for line in done.stderr.splitlines() if line.startswith("python -m")]
        assert ours == [
            "python -m qel_sdk enhance: error: in/broken.wav: cannot read 'in/broken.wav': "
            + local.stderr.split("cannot read 'in/broken.wav': ", 1)[1].strip()]
    assert tree_bytes("remote") == tree_bytes("local")
    os.remove("remote/sub/c.wav")
    again = batch("remote", "--ray", address, "-j", "1")
    assert again.stdout == "4 files: 1 written, 2 already complete, 1 failed\n"
    assert tree_bytes("remote") == tree_bytes("local")


def manifest_lines(directory):
    return (Path(directory) / _batch.MANIFEST).read_text().splitlines()


@pytest.mark.parametrize(
    "change",
    [["--level", "0.5"], ["--subtype", "PCM_24"], ["--block-size", "160"], "other-model"],
    ids=["level", "subtype", "block-size", "model"],
)
def test_outputs_made_differently_are_made_again(tree, identity, write_model, change):
    assert run_main("enhance", "in", "out", "--model", identity)[1].startswith("2 files: 2 written")
    model, options = identity, change
    if change == "other-model":  # the same network under another identifier
        model, options = write_model(qelmodel.enhancement_identity_model(
            48000, 960, 480, model_id="another"), "other.qelmodel"), []
    expected = single_file_outputs("enhance", model, ["a.wav", "b.wav"],
                                   lambda name: ([f"single-{name}"] + options,
                                                 {name: f"single-{name}"}))
    status, stdout, stderr = run_main("enhance", "in", "out", "--model", model, *options)
    assert (status, stderr) == (0, "")
    assert stdout == "2 files: 2 written, 0 already complete, 0 failed\n"
    assert tree_bytes("out") == expected
    status, stdout, _ = run_main("enhance", "in", "out", "--model", model, *options)
    assert stdout == "2 files: 0 written, 2 already complete, 0 failed\n"
    assert len(manifest_lines("out")) == 2  # the last line of each output only


def test_a_retrained_model_under_the_same_identifier_makes_them_again(tree, write_model):
    first = write_model(qelmodel.enhancement_identity_model(48000, 960, 480, model_id="m"),
                        "m.qelmodel")
    assert run_main("enhance", "in", "out", "--model", first)[0] == 0
    first.write_bytes(qelmodel.enhancement_identity_model(48000, 1920, 480,
                                                          model_id="m").to_bytes())
    status, stdout, _ = run_main("enhance", "in", "out", "--model", first)
    assert stdout == "2 files: 2 written, 0 already complete, 0 failed\n"


def test_outputs_not_written_by_the_batch_are_made_again(tree, identity):
    assert run_main("enhance", "in", "out", "--model", identity)[0] == 0
    complete = tree_bytes("out")
    # Another file renamed over a.wav; b.wav from a run before the manifest existed.
    Path("other.wav").write_bytes(b"something else")
    os.replace("other.wav", "out/a.wav")
    Path("out", _batch.MANIFEST).write_text("\n".join(
        line for line in manifest_lines("out") if '"b.wav"' not in line) + "\n")
    status, stdout, _ = run_main("enhance", "in", "out", "--model", identity)
    assert stdout == "2 files: 2 written, 0 already complete, 0 failed\n"
    assert tree_bytes("out") == complete


def test_a_run_killed_between_its_record_and_the_rename_counts_for_nothing(tree, identity,
                                                                            monkeypatch):
    assert run_main("enhance", "in", "out", "--model", identity, "--level", "0.5")[0] == 0
    real_record = _batch._record

    def record_then_die(*args):
        real_record(*args)
        raise KeyboardInterrupt  # as a kill would, before the output is renamed

    monkeypatch.setattr(_batch, "_record", record_then_die)
    assert run_main("enhance", "in", "out", "--model", identity, "-j", "1")[0] == 130
    monkeypatch.setattr(_batch, "_record", real_record)
    # Both outputs are still the --level 0.5 ones: both are made again.
    status, stdout, _ = run_main("enhance", "in", "out", "--model", identity)
    assert stdout == "2 files: 2 written, 0 already complete, 0 failed\n"
