"""Model: loading from a file and the queries before configuring audio."""

import gc
import inspect
import os
import pathlib
import threading

import pytest

import qel_sdk
import qelmodel

# Part of the wheel's smoke run (scripts/test_wheel.sh).
pytestmark = pytest.mark.smoke

FILE_SYSTEM_MESSAGE = (
    "The model file cannot be opened due to a filesystem error. Verify that the file exists."
)


def mapped_files():
    with open("/proc/self/maps") as f:
        return f.read()


def test_no_public_constructor():
    with pytest.raises(TypeError):
        qel_sdk.Model()


@pytest.mark.parametrize("as_path", [str, pathlib.Path, os.fsencode], ids=["str", "Path", "bytes"])
def test_from_file_accepts_str_and_path_like(ten_ms_model, as_path):
    model = qel_sdk.Model.from_file(as_path(ten_ms_model))
    assert model.get_id() == "ten-ms-48k"
    assert model.get_optimal_sample_rate() == 48000
    assert qel_sdk.Model.from_file(path=str(ten_ms_model)).get_id() == "ten-ms-48k"


def test_from_file_accepts_any_fspath_object(ten_ms_model):
    class Custom:
        def __fspath__(self):
            return str(ten_ms_model)

    assert qel_sdk.Model.from_file(Custom()).get_id() == "ten-ms-48k"


@pytest.mark.parametrize("bad", [None, 3, 1.5, ["m.qelmodel"]])
def test_from_file_refuses_non_paths(bad):
    with pytest.raises(TypeError, match="'path'"):
        qel_sdk.Model.from_file(bad)


def test_missing_file_raises_file_system_error(tmp_path):
    path = tmp_path / "missing.qelmodel"
    with pytest.raises(qel_sdk.FileSystemError) as info:
        qel_sdk.Model.from_file(path)
    # The class's message, then which file and the system's reason.
    assert info.value.message.startswith(FILE_SYSTEM_MESSAGE + " (")
    assert str(path) in info.value.message
    assert "No such file or directory" in info.value.message
    assert str(info.value) == info.value.message


def test_directory_raises_file_system_error(tmp_path):
    with pytest.raises(qel_sdk.FileSystemError):
        qel_sdk.Model.from_file(tmp_path)


@pytest.mark.parametrize(
    "make_bytes, error",
    [
        (lambda m: b"", qel_sdk.ModelInvalidError),
        (lambda m: m.to_bytes(magic=b"\0" * 5), qel_sdk.ModelInvalidError),
        (lambda m: m.to_bytes()[:-7], qel_sdk.ModelInvalidError),
        (lambda m: m.to_bytes(body_checksum=0), qel_sdk.ModelInvalidError),
        (lambda m: b"not a model at all" * 10, qel_sdk.ModelInvalidError),
        (lambda m: m.to_bytes(version=5), qel_sdk.ModelVersionUnsupportedError),
        (lambda m: m.to_bytes(version=7), qel_sdk.ModelVersionUnsupportedError),
    ],
    ids=["empty", "magic", "truncated", "body-checksum", "garbage", "version-5", "version-7"],
)
def test_bad_containers(write_model, make_bytes, error):
    path = write_model(make_bytes(qelmodel.identity_model()))
    with pytest.raises(error):
        qel_sdk.Model.from_file(path)


@pytest.mark.parametrize(
    "path", ["a\0b.qelmodel", pathlib.Path("a\0"), b"a\0", "a\ud800"],
    ids=["str", "Path", "bytes", "lone-surrogate"],
)
def test_nul_in_path_raises_file_path_invalid(tmp_path, monkeypatch, path):
    # A NUL would shorten the path; "a" exists, so a truncating call would find something.
    (tmp_path / "a").write_bytes(qelmodel.identity_model().to_bytes())
    monkeypatch.chdir(tmp_path)
    with pytest.raises(qel_sdk.FilePathInvalidError) as info:
        qel_sdk.Model.from_file(path)
    assert info.value.message == "The file path is invalid."


def test_undecodable_path_bytes_become_replacement_characters(tmp_path):
    data = qelmodel.identity_model("replacement").to_bytes()
    raw = os.fsencode(tmp_path) + b"/\xff.qelmodel"
    with open(raw, "wb") as f:
        f.write(data)
    # The path is taken as text with U+FFFD for the stray byte, which names another file.
    with pytest.raises(qel_sdk.FileSystemError):
        qel_sdk.Model.from_file(os.fsdecode(raw))
    (tmp_path / "\ufffd.qelmodel").write_bytes(data)
    assert qel_sdk.Model.from_file(os.fsdecode(raw)).get_id() == "replacement"


def test_non_ascii_path(write_model):
    path = write_model(qelmodel.identity_model("äöü"), "modèle-音声.qelmodel")
    assert qel_sdk.Model.from_file(path).get_id() == "äöü"


@pytest.mark.parametrize(
    "framing, rates",
    [
        # (sample rate, fft, hop) -> {rate: optimal block size}
        ((48000, 960, 480), {48000: 480, 44100: 441, 16000: 160, 8000: 80, 0: 0}),
        ((16000, 320, 160), {16000: 160, 48000: 480, 44100: 441, 2**32 - 1: 42949672}),
        ((8000, 256, 128), {8000: 128, 48000: 768, 22050: 352}),
    ],
    ids=["48k-10ms", "16k-10ms", "8k-16ms"],
)
def test_optimal_block_size(write_model, framing, rates):
    model = qel_sdk.Model.from_file(write_model(qelmodel.enhancement_identity_model(*framing)))
    assert model.get_optimal_sample_rate() == framing[0]
    for rate, block in rates.items():
        assert model.get_optimal_block_size(rate) == block
        assert model.get_optimal_block_size(sample_rate=rate) == block


def test_identity_kind_uses_fixed_framing(write_model):
    model = qel_sdk.Model.from_file(write_model(qelmodel.identity_model()))
    assert model.get_optimal_sample_rate() == 48000
    assert model.get_optimal_block_size(48000) == 480


@pytest.mark.parametrize(
    "rate, error",
    [(-1, OverflowError), (2**32, OverflowError), (480.0, TypeError), ("480", TypeError),
     (None, TypeError)],
)
def test_optimal_block_size_argument_errors(ten_ms_model, rate, error):
    model = qel_sdk.Model.from_file(ten_ms_model)
    with pytest.raises(error, match="sample_rate"):
        model.get_optimal_block_size(rate)


def test_docstrings_carry_the_usage():
    doc = qel_sdk.Model.__doc__
    for step in ("Model.from_file", "ProcessorConfig.optimal(model)", "Processor(model)",
                 "initialize"):
        assert step in doc
    assert "480 samples at 48 kHz" in qel_sdk.Model.get_optimal_block_size.__doc__
    assert "8 kHz" in qel_sdk.Model.get_optimal_sample_rate.__doc__
    assert str(inspect.signature(qel_sdk.Model.get_optimal_block_size)) == (
        "(self, /, sample_rate)"
    )


def open_files():
    fds = "/proc/self/fd"
    return {os.path.realpath(os.path.join(fds, fd)) for fd in os.listdir(fds)}


def test_a_loaded_model_holds_neither_a_map_nor_a_descriptor_of_its_file(write_model):
    """The model owns a copy of its bytes, so the file can change or go without touching it."""
    path = write_model(qelmodel.identity_model(), "released.qelmodel")
    model = qel_sdk.Model.from_file(path)
    assert str(path) not in mapped_files()
    assert os.path.realpath(path) not in open_files()
    os.remove(path)
    assert model.get_id()
    del model
    gc.collect()


def test_queries_from_many_threads(ten_ms_model):
    model = qel_sdk.Model.from_file(ten_ms_model)
    results = []

    def query():
        for _ in range(200):
            results.append((model.get_id(), model.get_optimal_block_size(44100)))

    threads = [threading.Thread(target=query) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert set(results) == {("ten-ms-48k", 441)}
