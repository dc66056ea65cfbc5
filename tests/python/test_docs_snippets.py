"""Every Python and C snippet of the documentation under docs/ (and of README.md) runs as pasted.

Each ```python block of a Markdown page (and each ``.. code-block:: python`` of a
reStructuredText page) runs as a script in a fresh interpreter, in a temporary directory
that holds the files the snippet names: a short WAV file, models made by the container
tools, a voiceprint, and a file:// model catalogue. Each ```c block is a whole program,
compiled against include/qel/qel.h, linked with the package's libqel.so and run with the
packaged enhancement model. A block preceded by a ``% snippet: skip, <reason>`` comment line
(a MyST comment: it does not show on the page) is reported as skipped with that reason.
"""

import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import qel_sdk

ROOT = Path(__file__).resolve().parents[2]
DOCS = ROOT / "docs"

_MD_FENCE = re.compile(r"^(?P<before>(?:.*\n){0,2})```(?P<lang>python|c)[ \t]*\n(?P<code>[\s\S]*?)^```",
                       re.M)
_RST_BLOCK = re.compile(r"^(?P<before>(?:.*\n){0,2})\.\. code-block:: (?P<lang>python|c)[ \t]*\n"
                        r"(?:[ \t]+:.*\n)*\n(?P<code>(?:(?:[ \t]+.*)?\n)+)", re.M)
_SKIP = re.compile(r"^% snippet: skip, (.+)$", re.M)


def _snippets():
    """[(id, language, code, reason to skip or None)] of README.md and every page under docs/."""
    found = []
    for page in [ROOT / "README.md", *sorted(DOCS.rglob("*"))]:
        if page.suffix not in (".md", ".rst") or "_build" in page.parts:
            continue
        text = page.read_text(encoding="utf-8")
        pattern = _MD_FENCE if page.suffix == ".md" else _RST_BLOCK
        # The block's opening line starts after the (at most two) lines captured before it.
        for m in pattern.finditer(text):
            line = text.count("\n", 0, m.start("lang")) + 1
            code = m.group("code")
            if page.suffix == ".rst":
                lines = code.splitlines()
                indent = min(len(x) - len(x.lstrip()) for x in lines if x.strip())
                code = "\n".join(x[indent:] for x in lines) + "\n"
            skip = _SKIP.search(m.group("before"))
            found.append((f"{page.relative_to(ROOT)}:{line}", m.group("lang"), code,
                          skip.group(1) if skip else None))
    return found


SNIPPETS = _snippets()
if not any(lang == "python" for _, lang, _, _ in SNIPPETS):
    raise RuntimeError(f"no Python snippets found under {DOCS}: the extraction is broken")


def _tool(*args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        filter(None, [str(ROOT / "tools"), os.environ.get("PYTHONPATH")])))
    subprocess.run([sys.executable, *args], env=env, check=True, capture_output=True,
                   timeout=300)


def _wav(path):
    import soundfile as sf

    rate = 48000
    t = np.arange(rate) / rate
    rng = np.random.default_rng(0)
    tone = 0.3 * np.sin(2 * np.pi * 220 * t) * (t > 0.3)  # silence, then a tone in noise
    sf.write(path, (tone + 0.02 * rng.standard_normal(rate)).astype(np.float32), rate,
             subtype="PCM_16")


def _voiceprint(path):
    v = np.random.default_rng(1).standard_normal(192).astype(np.float32)
    np.save(path, v / np.linalg.norm(v))


def _enrollment_model(path):
    _tool("-c", "import sys\nfrom qelmodel import oracle_titanet as ot\n"
          "from qelmodel.export import write_model\n"
          "write_model(ot.reference_model(seed=5)[1], sys.argv[1])", str(path))


def _catalogue(path):
    """A file:// catalogue serving the packaged detector as `speech-48k`."""
    files = path / "files"
    files.mkdir(parents=True)
    model = files / "speech-48k.qelmodel"
    shutil.copyfile(qel_sdk.models.default_vad(), model)
    entry = {"file": "files/speech-48k.qelmodel", "filename": "speech-48k.qelmodel",
             "checksum": hashlib.sha256(model.read_bytes()).hexdigest()}
    version = f"v{qel_sdk.get_compatible_model_version()}"
    (path / "manifest.json").write_text(
        json.dumps({"models": {"speech-48k": {"versions": {version: entry}}}}))


# The files a snippet may name, and how each is made. A snippet gets those whose name it holds.
FIXTURES = {
    "in.wav": _wav,
    "voice.npy": _voiceprint,
    "tse.qelmodel": lambda p: _tool("-m", "qelmodel.export", "--kind", "tse", "--preset",
                                    "mid", str(p)),
    "unet.qelmodel": lambda p: _tool("-m", "qelmodel.export", "--kind", "unet", str(p)),
    "enroll.qelmodel": _enrollment_model,
    "catalogue": _catalogue,
}


@pytest.fixture(scope="module")
def fixture_files(tmp_path_factory):
    """Makes each fixture file once, on first use: fixture_files(name) gives its path."""
    store = tmp_path_factory.mktemp("docs-fixtures")

    def get(name):
        path = store / name
        if not path.exists():
            FIXTURES[name](path)
        return path

    return get


@pytest.mark.parametrize(
    "code, skip",
    [pytest.param(code, skip, id=ident) for ident, lang, code, skip in SNIPPETS if lang == "python"])
def test_python_snippet_runs(code, skip, fixture_files, tmp_path):
    if skip:
        pytest.skip(skip)
    for name in FIXTURES:
        if name in code or (name == "catalogue" and "download" in code):
            source = fixture_files(name)  # a copy: a snippet may write over what it reads
            if source.is_dir():
                shutil.copytree(source, tmp_path / name)
            else:
                shutil.copyfile(source, tmp_path / name)
    # The container tools as the pages use them: PYTHONPATH=tools.
    python_path = os.pathsep.join(filter(None, [str(ROOT / "tools"), os.environ.get("PYTHONPATH")]))
    env = dict(os.environ, PYTHONPATH=python_path, QEL_MODEL_CATALOGUE_URL=(tmp_path / "catalogue").as_uri() + "/",
               XDG_CACHE_HOME=str(tmp_path / "cache"), QEL_SDK_OTEL_ENABLE="0")
    (tmp_path / "snippet.py").write_text(code)
    run = subprocess.run([sys.executable, "snippet.py"], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, f"the snippet failed:\n{code}\n{run.stdout}\n{run.stderr}"


@pytest.mark.parametrize(
    "code, skip",
    [pytest.param(code, skip, id=ident) for ident, lang, code, skip in SNIPPETS if lang == "c"])
def test_c_snippet_builds_and_runs(code, skip, tmp_path):
    if skip:
        pytest.skip(skip)
    cc = shutil.which("cc")
    if cc is None:
        pytest.skip("no C compiler")
    package = Path(qel_sdk.__file__).resolve().parent
    assert (package / "libqel.so").is_file(), "the package ships no libqel.so"
    (tmp_path / "snippet.c").write_text(code)
    build = subprocess.run([cc, "-std=c11", "-Wall", "-Wextra", "-Werror", "-I", str(ROOT / "include"),
                            "snippet.c", "-o", "snippet", "-L", str(package), "-lqel", "-lm",
                            f"-Wl,-rpath,{package}"],
                           cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert build.returncode == 0, f"the snippet does not compile:\n{code}\n{build.stderr}"
    run = subprocess.run([str(tmp_path / "snippet"), qel_sdk.models.default_enhancement()],
                         cwd=tmp_path, capture_output=True, text=True, timeout=120,
                         env=dict(os.environ, QEL_SDK_OTEL_ENABLE="0"))
    assert run.returncode == 0, f"the snippet failed:\n{code}\n{run.stdout}\n{run.stderr}"


def test_python_reference_shows_every_public_name():
    page = (DOCS / "reference" / "python.rst").read_text(encoding="utf-8")
    shown = set(re.findall(r"^\.\. auto(?:class|function|exception|module):: qel_sdk\.(\w+)",
                           page, re.M))
    assert sorted(set(qel_sdk.__all__) - shown) == []
