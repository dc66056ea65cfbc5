"""The exception classes and the mapping from engine error codes to them."""

import inspect
import pickle

import pytest

import qel_sdk
from qel_sdk import _qel_sdk

# Part of the wheel's smoke run (scripts/test_wheel.sh).
pytestmark = pytest.mark.smoke

# class name, constructor parameters, docstring (None: checked separately)
CLASSES = [
    ("UnknownError", ("message", "error_code"), "Unknown error code encountered."),
    ("InternalError", ("message",), "Internal error occurred. Contact support."),
    (
        "FileSystemError",
        ("message",),
        "The model file cannot be opened due to a filesystem error. Verify that the file exists.",
    ),
    (
        "ModelInvalidError",
        ("message",),
        "The model file is invalid or corrupted. Verify the file is correct.",
    ),
    ("ModelDownloadError", ("message", "details"), "Model download error occurred."),
    (
        "NotInitializedError",
        ("message",),
        "Handle must be initialized before this operation. Call `Processor.initialize`, "
        "`Vad.initialize`, or `Collector.initialize` first.",
    ),
    ("ParameterFixedError", ("message",), None),
    ("FilePathInvalidError", ("message",), "The file path is invalid."),
    ("ModelDataUnalignedError", ("message",), "The model data is not aligned to 64 bytes."),
    (
        "AudioConfigMismatchError",
        ("message",),
        "Audio configuration differs from the one provided during initialization.",
    ),
    (
        "ParameterOutOfRangeError",
        ("message",),
        "Parameter value is outside the acceptable range. Check documentation for valid values.",
    ),
    (
        "ModelTypeUnsupportedError",
        ("message",),
        "The model type is not supported by this operation.",
    ),
    (
        "AudioConfigUnsupportedError",
        ("message",),
        "Audio configuration (sample_rate, block_size) is not supported by the model.",
    ),
    (
        "ModelVersionUnsupportedError",
        ("message",),
        "The model file version is not compatible with this SDK version.",
    ),
]

SAMPLE_VALUES = {"message": "m", "error_code": 42, "details": "d"}


def test_fourteen_classes():
    assert len({name for name, _, _ in CLASSES}) == 14


@pytest.mark.parametrize("name, params, doc", CLASSES, ids=[c[0] for c in CLASSES])
def test_class_shape(name, params, doc):
    cls = getattr(qel_sdk, name)
    assert cls.__bases__ == (Exception,)
    assert cls.__module__ == "qel_sdk"
    assert cls.__name__ == cls.__qualname__ == name
    assert tuple(inspect.signature(cls).parameters) == params
    assert all(
        p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD and p.default is inspect.Parameter.empty
        for p in inspect.signature(cls).parameters.values()
    )
    if doc is not None:
        assert cls.__doc__ == doc


@pytest.mark.parametrize("name, params, doc", CLASSES, ids=[c[0] for c in CLASSES])
def test_instances_keep_arguments_read_only(name, params, doc):
    cls = getattr(qel_sdk, name)
    values = [SAMPLE_VALUES[p] for p in params]
    for error in (cls(*values), cls(**dict(zip(params, values)))):
        assert error.args == tuple(values)
        for param, value in zip(params, values):
            assert getattr(error, param) == value
            with pytest.raises(AttributeError):
                setattr(error, param, value)
            with pytest.raises(AttributeError):
                delattr(error, param)
        with pytest.raises(cls):
            raise error
        copy = pickle.loads(pickle.dumps(error))
        assert type(copy) is cls and copy.args == error.args
        assert [getattr(copy, p) for p in params] == values
    # str() is the message, whatever else the class holds.
    assert str(cls(*values)) == values[0]


@pytest.mark.parametrize("name, params, doc", CLASSES, ids=[c[0] for c in CLASSES])
def test_constructor_arguments_are_required_and_typed(name, params, doc):
    cls = getattr(qel_sdk, name)
    values = [SAMPLE_VALUES[p] for p in params]
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls(*values, "extra")
    for i, param in enumerate(params):
        wrong = list(values)
        wrong[i] = 1.5 if param == "error_code" else 7
        with pytest.raises(TypeError, match=param):
            cls(*wrong)


@pytest.mark.parametrize("code", [-(2**31), 0, 2**31 - 1])
def test_unknown_error_code_range(code):
    assert qel_sdk.UnknownError("m", code).error_code == code


@pytest.mark.parametrize("code", [-(2**31) - 1, 2**31, 2**64])
def test_unknown_error_code_outside_signed_32_bit(code):
    with pytest.raises(OverflowError, match="error_code"):
        qel_sdk.UnknownError("m", code)


def test_parameter_fixed_error_doc_says_read_only_and_deprecated():
    doc = qel_sdk.ParameterFixedError.__doc__.lower()
    assert "read-only" in doc and "model type" in doc
    assert "deprecated" in doc and "no longer raised" in doc


MAPPING = [
    (
        2,
        "ParameterOutOfRangeError",
        "Parameter value is outside the acceptable range. Check documentation for valid values.",
    ),
    (3, "NotInitializedError", "Handle must be initialized before calling this operation."),
    (
        4,
        "AudioConfigUnsupportedError",
        "Audio configuration (sample_rate, block_size) is not supported by the model",
    ),
    (
        5,
        "AudioConfigMismatchError",
        "Audio block configuration differs from the one provided during initialization",
    ),
    (7, "InternalError", "Internal error occurred. Contact support."),
    (100, "ModelInvalidError", "The model file is invalid or corrupted. Verify the file is correct."),
    (
        101,
        "ModelVersionUnsupportedError",
        "The model file version is not compatible with this SDK version.",
    ),
    (102, "FilePathInvalidError", "The file path is invalid."),
    (
        103,
        "FileSystemError",
        "The model file cannot be opened due to a filesystem error. Verify that the file exists.",
    ),
    (104, "ModelDataUnalignedError", "The model data is not aligned to 64 bytes."),
    (105, "ModelTypeUnsupportedError", "The model type is not supported by the requested API."),
]


@pytest.mark.parametrize("code, name, message", MAPPING, ids=[m[1] for m in MAPPING])
def test_error_code_maps_to_class_and_message(code, name, message):
    with pytest.raises(getattr(qel_sdk, name)) as info:
        _qel_sdk._raise_for_code(code)
    assert type(info.value) is getattr(qel_sdk, name)
    assert info.value.message == message
    assert info.value.args == (message,)


# Unlisted codes, the reserved ones and NullPointer included, and the extremes of the range.
@pytest.mark.parametrize("code", [1, 6, 8, 50, 53, 99, 106, 999, 2**31 - 1])
def test_unlisted_codes_become_unknown_error(code):
    with pytest.raises(qel_sdk.UnknownError) as info:
        _qel_sdk._raise_for_code(code)
    assert info.value.message == f"Unknown error code: {code}"
    assert info.value.error_code == code
    assert info.value.args == (f"Unknown error code: {code}", code)


def test_codes_beyond_signed_32_bit_keep_their_number_in_the_message():
    with pytest.raises(qel_sdk.UnknownError) as info:
        _qel_sdk._raise_for_code(2**32 - 1)
    assert info.value.message == "Unknown error code: 4294967295"
    assert info.value.error_code == -1


def test_success_raises_nothing():
    assert _qel_sdk._raise_for_code(0) is None
