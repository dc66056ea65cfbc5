"""Model.download and Model.download_async against catalogues served on 127.0.0.1."""

import asyncio
import os
import threading
import time

import pytest

import qel_sdk
from catalogue_server import CatalogueServer, make_certificates, manifest, sha256

# Part of the wheel's smoke run (scripts/test_wheel.sh).
pytestmark = pytest.mark.smoke

BODY = b"qelmodel bytes " * 5000
V = qel_sdk.get_compatible_model_version()


@pytest.fixture(scope="session")
def certificates(tmp_path_factory):
    return make_certificates(tmp_path_factory.mktemp("tls"))


@pytest.fixture(scope="session")
def foreign_ca(tmp_path_factory):
    return make_certificates(tmp_path_factory.mktemp("tls-other"), name="other")[0]


def publish(server, body=BODY, checksum=None, filename="m.qelmodel", version=V):
    server.add("manifest.json", manifest(
        {"m": {f"v{version}": ("files/m.qelmodel", filename, checksum or sha256(body))}}))
    server.add("files/m.qelmodel", body)


@pytest.fixture(autouse=True)
def no_proxy(monkeypatch):
    monkeypatch.setenv("no_proxy", "*")  # the catalogue is on this machine


@pytest.fixture
def http_server(monkeypatch):
    server = CatalogueServer()
    publish(server)
    monkeypatch.setenv("QEL_MODEL_CATALOGUE_URL", server.url)
    yield server
    server.close()


@pytest.fixture
def https_server(monkeypatch, certificates):
    ca, cert, key = certificates
    server = CatalogueServer(cert, key)
    publish(server)
    monkeypatch.setenv("QEL_MODEL_CATALOGUE_URL", server.url)
    monkeypatch.setenv("SSL_CERT_FILE", str(ca))
    yield server
    server.close()


@pytest.fixture(params=["http", "https"])
def server(request):
    return request.getfixturevalue(f"{request.param}_server")


def download_failure(model_id, directory):
    with pytest.raises(qel_sdk.ModelDownloadError) as info:
        qel_sdk.Model.download(model_id, directory)
    e = info.value
    assert e.message == "Model download error: " + e.details
    assert e.args == (e.message, e.details)
    assert str(e) == e.message
    return e.details


def test_download_fetches_verifies_and_keeps(server, tmp_path):
    target = tmp_path / "a" / "b"
    path = qel_sdk.Model.download("m", target)
    assert path == str(target / "m.qelmodel")
    assert (target / "m.qelmodel").read_bytes() == BODY
    assert sorted(os.listdir(target)) == ["m.qelmodel"]
    assert (server.requests("manifest.json"), server.requests("files/m.qelmodel")) == (1, 1)

    # Upper-case checksum in the manifest, file already right: only the manifest is fetched.
    publish(server, checksum=sha256(BODY).upper())
    assert qel_sdk.Model.download("m", str(target)) == path
    assert (server.requests("manifest.json"), server.requests("files/m.qelmodel")) == (2, 1)

    # One changed byte: downloaded again and replaced.
    changed = bytearray(BODY)
    changed[100] ^= 1
    (target / "m.qelmodel").write_bytes(changed)
    qel_sdk.Model.download("m", target)
    assert (target / "m.qelmodel").read_bytes() == BODY
    assert server.requests("files/m.qelmodel") == 2


def test_relative_directory_gives_relative_path(http_server, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert qel_sdk.Model.download("m", "models") == os.path.join("models", "m.qelmodel")


def test_extra_manifest_keys_are_accepted(http_server, tmp_path):
    http_server.add("manifest.json", (
        '{"models": {"m": {"versions": {"v%d": {"file": "files/m.qelmodel", "filename": '
        '"m.qelmodel", "checksum": "%s", "size": %d}}, "tags": ["x"]}}, "schema": 2}'
        % (V, sha256(BODY), len(BODY))).encode())
    assert open(qel_sdk.Model.download("m", tmp_path), "rb").read() == BODY


def entry(file="files/m.qelmodel", filename="m.qelmodel", checksum=None, extra=""):
    checksum = sha256(BODY) if checksum is None else checksum
    return ('{"models": {"m": {"versions": {"v%d": {"file": "%s", "filename": "%s", '
            '"checksum": "%s"%s}}}}}' % (V, file, filename, checksum, extra)).encode()


# (name, manifest bytes or None for a 404, expected details; "..." ends a prefix). The
# model asked for is "m".
FAILURES = [
    ("model not found", entry().replace(b'"m"', b'"other"'), "Model `m` not found in manifest"),
    ("version not found",
     b'{"models": {"m": {"versions": {"v5": {"file": "f", "filename": "f", '
     b'"checksum": "0"}}}}}',
     f"Model `m` missing compatible version v{V}"),
    ("missing checksum", ('{"models": {"m": {"versions": {"v%d": {"file": "f", '
                          '"filename": "f"}}}}}' % V).encode(),
     f"Failed to parse manifest: model `m` version `v{V}`: missing key `checksum` at "
     "line 1, column 67"),
    ("duplicate key", entry(extra=', "file": "x"'),
     f"Failed to parse manifest: model `m` version `v{V}`: duplicate key `file` at line 1..."),
    ("malformed other model",
     b'{"models": {"other": {"versions": {"v1": {"file": 1}}}, "m": {"versions": {}}}}',
     "Failed to parse manifest: model `other` version `v1`: key `file`: invalid type: a number, "
     "expected a string at line 1..."),
    ("comment", b'{"models": {}} // no',
     "Failed to parse manifest: parse error at line 1, column 16: syntax error..."),
    ("trailing comma", b'{"models": {},}',
     "Failed to parse manifest: parse error at line 1, column 15: syntax error..."),
    ("invalid UTF-8", b'{"models": {}, "x": "\xc3("}',
     "Failed to download manifest: the manifest is not valid UTF-8"),
    ("manifest missing", None, "Failed to download manifest: HTTP status 404 Not Found (..."),
]


@pytest.mark.parametrize("name,body,expected", FAILURES, ids=[f[0] for f in FAILURES])
def test_failure_texts(http_server, tmp_path, name, body, expected):
    if body is None:
        del http_server.routes["manifest.json"]
    else:
        http_server.add("manifest.json", body)
    details = download_failure("m", tmp_path / "out")
    if expected.endswith("..."):
        assert details.startswith(expected[:-3]), details
    else:
        assert details == expected
    assert not (tmp_path / "out").exists()
    assert http_server.requests("files/m.qelmodel") == 0


def test_model_file_failures(http_server, tmp_path):
    http_server.add("files/m.qelmodel", b"", status=500)
    assert download_failure("m", tmp_path) == (
        f"Failed to download model file: HTTP status 500 Internal Server Error "
        f"({http_server.url}files/m.qelmodel)")
    assert http_server.requests("files/m.qelmodel") == 1  # no retry

    (tmp_path / "m.qelmodel").write_bytes(b"old")
    publish(http_server, checksum="0" * 64)
    assert download_failure("m", tmp_path) == "Checksum mismatch for downloaded model"
    assert os.listdir(tmp_path) == ["m.qelmodel"]
    assert (tmp_path / "m.qelmodel").read_bytes() == b"old"

    publish(http_server, checksum=sha256(BODY)[:63])
    assert download_failure("m", tmp_path) == "Checksum mismatch for downloaded model"


def test_catalogue_setting(http_server, tmp_path, monkeypatch):
    monkeypatch.setenv("QEL_MODEL_CATALOGUE_URL", http_server.url.rstrip("/"))
    assert download_failure("m", tmp_path) == (
        f'Failed to download manifest: the catalogue base URL "{http_server.url.rstrip("/")}" '
        'does not end with "/"')
    monkeypatch.delenv("QEL_MODEL_CATALOGUE_URL")
    assert download_failure("m", tmp_path).startswith(
        "Failed to download manifest: no model catalogue is configured")
    # Read at every call.
    monkeypatch.setenv("QEL_MODEL_CATALOGUE_URL", http_server.url)
    assert qel_sdk.Model.download("m", tmp_path)


def test_file_catalogue(tmp_path, monkeypatch):
    catalogue = tmp_path / "mirror"
    (catalogue / "files").mkdir(parents=True)
    (catalogue / "files" / "m.qelmodel").write_bytes(BODY)
    (catalogue / "manifest.json").write_bytes(entry())
    monkeypatch.setenv("QEL_MODEL_CATALOGUE_URL", catalogue.as_uri() + "/")
    path = qel_sdk.Model.download("m", tmp_path / "out")
    assert open(path, "rb").read() == BODY


def test_unreadable_target_fails_without_download(http_server, tmp_path):
    (tmp_path / "m.qelmodel").mkdir()
    assert download_failure("m", tmp_path) == "I/O error: Is a directory (os error 21)"
    assert http_server.requests("files/m.qelmodel") == 0


@pytest.mark.parametrize("filename", ["../escape.qelmodel", "/tmp/escape.qelmodel", "..", ".",
                                      "a/b", "a\\\\b", "", "a\\u0000b"])
def test_traversal_filenames_are_refused(http_server, tmp_path, filename):
    http_server.add("manifest.json", entry(filename=filename))
    details = download_failure("m", tmp_path / "out" / "dir")
    assert details.startswith(f"Failed to parse manifest: model `m` version `v{V}`: filename ")
    assert details.endswith("is not a plain file name")
    assert not (tmp_path / "out").exists()
    assert not (tmp_path / "escape.qelmodel").exists()
    assert http_server.requests("files/m.qelmodel") == 0


def test_untrusted_certificates_fail(https_server, tmp_path, monkeypatch, foreign_ca):
    monkeypatch.setenv("SSL_CERT_FILE", str(foreign_ca))
    details = download_failure("m", tmp_path)
    assert details.startswith("Failed to download manifest: "), details
    assert "certificate" in details
    monkeypatch.delenv("SSL_CERT_FILE")  # the system store does not know the test CA either
    assert "certificate" in download_failure("m", tmp_path)
    assert not os.listdir(tmp_path)


def test_host_name_is_verified(https_server, tmp_path, monkeypatch):
    # The certificate names 127.0.0.1 only.
    monkeypatch.setenv("QEL_MODEL_CATALOGUE_URL", f"https://localhost:{https_server.port}/")
    details = download_failure("m", tmp_path)
    assert details.startswith("Failed to download manifest: "), details
    assert https_server.requests("manifest.json") == 0


def test_redirects(https_server, http_server, tmp_path, monkeypatch):
    # http_server was set up second: point back at the https one.
    monkeypatch.setenv("QEL_MODEL_CATALOGUE_URL", https_server.url)
    https_server.redirect("files/m.qelmodel", https_server.url + "moved/m.qelmodel")
    https_server.add("moved/m.qelmodel", BODY)
    assert open(qel_sdk.Model.download("m", tmp_path), "rb").read() == BODY

    (tmp_path / "m.qelmodel").unlink()
    https_server.redirect("files/m.qelmodel", http_server.url + "files/m.qelmodel")
    details = download_failure("m", tmp_path)
    assert details.startswith("Failed to download model file: refusing redirect from https to "
                              "http"), details
    assert http_server.requests("files/m.qelmodel") == 0
    assert not os.listdir(tmp_path)


def test_concurrent_downloads_from_threads(http_server, tmp_path):
    results, errors = [], []

    def run():
        try:
            results.append(qel_sdk.Model.download("m", tmp_path))
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=run) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert set(results) == {str(tmp_path / "m.qelmodel")}
    assert os.listdir(tmp_path) == ["m.qelmodel"]
    assert (tmp_path / "m.qelmodel").read_bytes() == BODY


def test_download_releases_the_interpreter_lock(http_server, tmp_path):
    http_server.add("files/m.qelmodel", BODY, pieces=5, interval=0.1)
    ticks = []
    done = threading.Event()

    def ticker():
        while not done.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    t = threading.Thread(target=ticker)
    t.start()
    try:
        qel_sdk.Model.download("m", tmp_path)
    finally:
        done.set()
        t.join()
    assert len(ticks) >= 20


@pytest.mark.asyncio
async def test_download_async(server, tmp_path):
    path = await qel_sdk.Model.download_async("m", tmp_path)
    assert path == str(tmp_path / "m.qelmodel")
    assert open(path, "rb").read() == BODY
    with pytest.raises(qel_sdk.ModelDownloadError) as info:
        await qel_sdk.Model.download_async("absent", tmp_path)
    assert info.value.details == "Model `absent` not found in manifest"


@pytest.mark.asyncio
async def test_concurrent_downloads_from_asyncio(http_server, tmp_path):
    http_server.add("files/m.qelmodel", BODY, pieces=4, interval=0.02)
    paths = await asyncio.gather(*(qel_sdk.Model.download_async("m", tmp_path) for _ in range(8)))
    assert set(paths) == {str(tmp_path / "m.qelmodel")}
    assert os.listdir(tmp_path) == ["m.qelmodel"]
    assert (tmp_path / "m.qelmodel").read_bytes() == BODY


@pytest.mark.asyncio
async def test_download_async_keeps_the_loop_free_and_cancels(http_server, tmp_path):
    http_server.add("files/m.qelmodel", BODY, pieces=5, interval=0.1)
    future = qel_sdk.Model.download_async("m", tmp_path)
    ticks = 0
    while http_server.requests("files/m.qelmodel") == 0:
        await asyncio.sleep(0.01)
        ticks += 1
    future.cancel()
    with pytest.raises(asyncio.CancelledError):
        await future
    # The download goes on to its end on its own thread.
    deadline = time.monotonic() + 10
    while not (tmp_path / "m.qelmodel").exists() and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
        ticks += 1
    assert (tmp_path / "m.qelmodel").read_bytes() == BODY
    assert ticks >= 5


def test_download_async_needs_a_running_loop(http_server, tmp_path):
    with pytest.raises(RuntimeError, match="no running event loop"):
        qel_sdk.Model.download_async("m", tmp_path)
    assert http_server.requests("manifest.json") == 0


def test_argument_types(tmp_path):
    with pytest.raises(TypeError):
        qel_sdk.Model.download(1, tmp_path)
    with pytest.raises(TypeError):
        qel_sdk.Model.download("m", 1)
    with pytest.raises(TypeError):
        qel_sdk.Model.download_async("m", None)
    assert qel_sdk.Model.download.__text_signature__ == "(model_id, download_dir)"
    assert qel_sdk.Model.download_async.__text_signature__ == "(model_id, download_dir)"


def test_nul_in_directory_is_an_io_failure(http_server):
    assert download_failure("m", "dir\0x").startswith("I/O error: ")


def test_other_schemes_are_refused(tmp_path, monkeypatch):
    monkeypatch.setenv("QEL_MODEL_CATALOGUE_URL", "ftp://127.0.0.1:9/")
    details = download_failure("m", tmp_path)
    assert details.startswith("Failed to download manifest: Unsupported protocol"), details


def test_progress_callback_exception_stops_the_download(http_server, tmp_path):
    http_server.add("files/m.qelmodel", BODY, pieces=4, interval=0.15)
    seen = []

    def progress(received, total):
        seen.append((received, total))
        if received:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        qel_sdk._qel_sdk._download_with_progress("m", tmp_path, progress)
    assert seen[-1][1] == len(BODY) and 0 < seen[-1][0] < len(BODY)
    assert os.listdir(tmp_path) == []


def test_the_documented_manifest_example_is_what_the_downloader_reads(tmp_path, monkeypatch):
    import hashlib
    import json
    import re
    from pathlib import Path

    guide = (Path(__file__).resolve().parents[2] / "docs" / "guides" / "download.md").read_text(
        encoding="utf-8")
    example = json.loads(re.search(r"manifest\.json` under its base URL.*?```json\n(.*?)```",
                                   guide, re.S).group(1))
    (model_id, model), = example["models"].items()
    entry = model["versions"][f"v{V}"]  # the version this library reads
    (tmp_path / "catalogue" / entry["file"]).parent.mkdir(parents=True)
    (tmp_path / "catalogue" / entry["file"]).write_bytes(BODY)
    entry["checksum"] = hashlib.sha256(BODY).hexdigest()  # the example's stands for any
    (tmp_path / "catalogue" / "manifest.json").write_text(json.dumps(example))
    monkeypatch.setenv("QEL_MODEL_CATALOGUE_URL", (tmp_path / "catalogue").as_uri() + "/")
    path = qel_sdk.Model.download(model_id, tmp_path / "models")
    assert path == str(tmp_path / "models" / entry["filename"])
    assert open(path, "rb").read() == BODY
