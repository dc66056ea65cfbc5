"""The module namespace, the module functions and their signatures."""

import inspect

import pytest

import qel_sdk
from qel_sdk import _qel_sdk

# Part of the wheel's smoke run (scripts/test_wheel.sh).
pytestmark = pytest.mark.smoke

EXPECTED_PUBLIC = [
    "get_sdk_version",
    "get_compatible_model_version",
    "set_sdk_id",
    "analyzer_pair",
    "Model",
    "OtelConfig",
    "ProcessorContext",
    "ProcessorConfig",
    "ProcessorParameter",
    "Processor",
    "ProcessorAsync",
    "VadParameter",
    "VadContext",
    "Vad",
    "VadAsync",
    "AnalysisResult",
    "Collector",
    "Analyzer",
    "FileAnalyzer",
    "ParameterOutOfRangeError",
    "NotInitializedError",
    "AudioConfigUnsupportedError",
    "AudioConfigMismatchError",
    "InternalError",
    "ParameterFixedError",
    "ModelInvalidError",
    "ModelVersionUnsupportedError",
    "ModelTypeUnsupportedError",
    "FilePathInvalidError",
    "FileSystemError",
    "ModelDataUnalignedError",
    "ModelDownloadError",
    "UnknownError",
    "vad_segments",
    "Enroller",
    "models",
]


def test_all_lists_the_public_names_in_order():
    assert qel_sdk.__all__ == EXPECTED_PUBLIC


def test_type_stubs_declare_every_public_name_in_order():
    import ast
    from pathlib import Path

    tree = ast.parse((Path(qel_sdk.__file__).parent / "__init__.pyi").read_text())
    declared = {n.name for n in tree.body if isinstance(n, (ast.ClassDef, ast.FunctionDef))}
    # submodules are re-exported by name ("from . import models as models")
    declared |= {a.asname for n in tree.body if isinstance(n, ast.ImportFrom) and n.level == 1
                 for a in n.names if a.asname == a.name}
    stub_all = next(ast.literal_eval(n.value) for n in tree.body
                    if isinstance(n, ast.Assign) and n.targets[0].id == "__all__")
    assert stub_all == EXPECTED_PUBLIC
    assert set(EXPECTED_PUBLIC) <= declared


def test_namespace_holds_exactly_the_public_names_in_order():
    public = [n for n in vars(qel_sdk) if not n.startswith("_")]
    assert public == EXPECTED_PUBLIC
    assert sorted(n for n in dir(qel_sdk) if not n.startswith("_")) == sorted(EXPECTED_PUBLIC)


def test_exit_hook_is_not_a_module_attribute():
    assert not hasattr(qel_sdk, "shutdown_runtime")
    assert inspect.signature(_qel_sdk.shutdown_runtime) == inspect.Signature()
    assert _qel_sdk.shutdown_runtime.__text_signature__ == "()"


@pytest.mark.parametrize("name", EXPECTED_PUBLIC)
def test_every_public_object_reports_the_package_as_module(name):
    obj = getattr(qel_sdk, name)
    if inspect.ismodule(obj):
        assert obj.__name__ == f"qel_sdk.{name}"
    else:
        assert obj.__module__ == "qel_sdk"


@pytest.mark.parametrize(
    "function, text_signature",
    [
        (qel_sdk.get_sdk_version, "()"),
        (qel_sdk.get_compatible_model_version, "()"),
        (qel_sdk.set_sdk_id, "(id)"),
        (qel_sdk.Model.from_file, "(path)"),
        (qel_sdk.Model.get_id, "($self)"),
        (qel_sdk.Model.get_optimal_sample_rate, "($self)"),
        (qel_sdk.Model.get_optimal_block_size, "($self, sample_rate)"),
    ],
    ids=lambda v: getattr(v, "__qualname__", v),
)
def test_text_signatures(function, text_signature):
    assert function.__text_signature__ == text_signature
    # The signature line is not part of the visible docstring.
    assert function.__doc__ and not function.__doc__.startswith(function.__name__ + "(")
    inspect.signature(function)  # understood by inspect


def test_versions():
    from importlib import metadata

    # The package's version is the installed distribution's; the engine keeps its own.
    assert qel_sdk.__version__ == metadata.version("qel_sdk")
    assert isinstance(qel_sdk.__version__, str) and "__version__" not in qel_sdk.__all__
    assert qel_sdk.get_sdk_version() == "0.22.0"
    assert qel_sdk.get_compatible_model_version() == 6
    assert "need not equal" in qel_sdk.get_sdk_version.__doc__


# Values 0 to 9 would be recorded for the whole test process; the engine ignores larger ones.
@pytest.mark.parametrize("value", [10, 12, 2**31, 2**32 - 1])
def test_set_sdk_id_accepts_unsigned_32_bit_integers(value):
    assert qel_sdk.set_sdk_id(value) is None


@pytest.mark.parametrize(
    "value, error",
    [
        (-1, OverflowError),
        (2**32, OverflowError),
        (2**70, OverflowError),
        (3.0, TypeError),
        ("3", TypeError),
        (None, TypeError),
    ],
)
def test_set_sdk_id_refuses(value, error):
    with pytest.raises(error, match="'id'"):
        qel_sdk.set_sdk_id(value)


def test_set_sdk_id_argument_binding():
    assert qel_sdk.set_sdk_id(id=40) is None
    with pytest.raises(TypeError, match="missing required argument 'id'"):
        qel_sdk.set_sdk_id()
    with pytest.raises(TypeError, match="at most 1 argument"):
        qel_sdk.set_sdk_id(10, 20)
    with pytest.raises(TypeError, match="unexpected keyword argument 'ident'"):
        qel_sdk.set_sdk_id(ident=10)
    with pytest.raises(TypeError, match="multiple values"):
        qel_sdk.set_sdk_id(10, id=10)


def test_numpy_integers_count_as_integers():
    np = pytest.importorskip("numpy")
    assert qel_sdk.set_sdk_id(np.uint32(70)) is None
    with pytest.raises(TypeError):
        qel_sdk.set_sdk_id(np.float32(70))
