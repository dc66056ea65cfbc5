"""The exception classes of qel_sdk.

Each class derives directly from ``Exception`` and keeps its constructor arguments both in
``args`` and as read-only attributes. Which engine code raises which class, and with which
message, is decided in one place in the extension module.
"""

import operator

_I32_MIN = -(2**31)
_I32_MAX = 2**31 - 1


def _check_str(name, value):
    if not isinstance(value, str):
        raise TypeError(f"argument '{name}': expected str, got {type(value).__name__}")
    return value


def _check_i32(name, value):
    try:
        value = operator.index(value)
    except TypeError:
        raise TypeError(
            f"argument '{name}': expected int, got {type(value).__name__}"
        ) from None
    if not _I32_MIN <= value <= _I32_MAX:
        raise OverflowError(
            f"argument '{name}': {value} does not fit a signed 32-bit integer"
        )
    return value


def _message_error(name, doc):
    # A direct subclass of Exception whose constructor is exactly (message).
    def __init__(self, message):
        _check_str("message", message)
        Exception.__init__(self, message)
        self._message = message

    __init__.__qualname__ = f"{name}.__init__"
    __init__.__module__ = "qel_sdk"
    namespace = {
        "__doc__": doc,
        "__module__": "qel_sdk",
        "__qualname__": name,
        "__slots__": ("_message",),
        "__init__": __init__,
        "message": property(lambda self: self._message, doc="The error message."),
    }
    return type(name, (Exception,), namespace)


class UnknownError(Exception):
    """Unknown error code encountered."""

    __module__ = "qel_sdk"
    __slots__ = ("_message", "_error_code")

    def __init__(self, message, error_code):
        _check_str("message", message)
        error_code = _check_i32("error_code", error_code)
        super().__init__(message, error_code)
        self._message = message
        self._error_code = error_code

    def __str__(self):
        # The message, as for the one-argument classes, not the tuple of all arguments.
        return self._message

    @property
    def message(self):
        """The error message."""
        return self._message

    @property
    def error_code(self):
        """The engine's error code."""
        return self._error_code


class ModelDownloadError(Exception):
    """Model download error occurred."""

    __module__ = "qel_sdk"
    __slots__ = ("_message", "_details")

    def __init__(self, message, details):
        _check_str("message", message)
        _check_str("details", details)
        super().__init__(message, details)
        self._message = message
        self._details = details

    def __str__(self):
        # The message, as for the one-argument classes, not the tuple of all arguments.
        return self._message

    @property
    def message(self):
        """The error message."""
        return self._message

    @property
    def details(self):
        """What went wrong during the download."""
        return self._details


InternalError = _message_error("InternalError", "Internal error occurred. Contact support.")
FileSystemError = _message_error(
    "FileSystemError",
    "The model file cannot be opened due to a filesystem error. Verify that the file exists.",
)
ModelInvalidError = _message_error(
    "ModelInvalidError",
    "The model file is invalid or corrupted. Verify the file is correct.",
)
NotInitializedError = _message_error(
    "NotInitializedError",
    "Handle must be initialized before this operation. Call `Processor.initialize`, "
    "`Vad.initialize`, or `Collector.initialize` first.",
)
ParameterFixedError = _message_error(
    "ParameterFixedError",
    "The parameter is read-only for this model type and cannot be changed.\n\n"
    "Deprecated: this error is no longer raised. It is kept only so that existing "
    "exception handlers keep working.",
)
FilePathInvalidError = _message_error("FilePathInvalidError", "The file path is invalid.")
ModelDataUnalignedError = _message_error(
    "ModelDataUnalignedError", "The model data is not aligned to 64 bytes."
)
AudioConfigMismatchError = _message_error(
    "AudioConfigMismatchError",
    "Audio configuration differs from the one provided during initialization.",
)
ParameterOutOfRangeError = _message_error(
    "ParameterOutOfRangeError",
    "Parameter value is outside the acceptable range. Check documentation for valid values.",
)
ModelTypeUnsupportedError = _message_error(
    "ModelTypeUnsupportedError", "The model type is not supported by this operation."
)
AudioConfigUnsupportedError = _message_error(
    "AudioConfigUnsupportedError",
    "Audio configuration (sample_rate, block_size) is not supported by the model.",
)
ModelVersionUnsupportedError = _message_error(
    "ModelVersionUnsupportedError",
    "The model file version is not compatible with this SDK version.",
)
