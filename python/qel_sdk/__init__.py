"""qel_sdk: on-device speech enhancement, voice activity detection and audio analysis.

Load a model with ``Model.from_file``, configure a ``Processor`` with
``ProcessorConfig.optimal(model)`` and feed it mono float32 blocks; a ``ProcessorContext``
changes parameters from any thread. Engine failures raise one exception class per error
code.
"""

from importlib import metadata as _metadata

from . import _qel_sdk

try:
    __version__ = _metadata.version(__name__)
except _metadata.PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0+unknown"

# Builds the process-wide asynchronous runtime and registers its exit hook before anything
# else is exposed.
_qel_sdk._initialize()

from ._qel_sdk import get_sdk_version, get_compatible_model_version, set_sdk_id  # noqa: E402
from ._qel_sdk import analyzer_pair  # noqa: E402
from ._qel_sdk import (  # noqa: E402
    Model,
    OtelConfig,
    ProcessorContext,
    ProcessorConfig,
    ProcessorParameter,
    Processor,
    ProcessorAsync,
    VadParameter,
    VadContext,
    Vad,
    VadAsync,
)
from ._qel_sdk import (  # noqa: E402
    AnalysisResult,
    Collector,
    Analyzer,
    FileAnalyzer,
)
from ._errors import (  # noqa: E402
    ParameterOutOfRangeError,
    NotInitializedError,
    AudioConfigUnsupportedError,
    AudioConfigMismatchError,
    InternalError,
    ParameterFixedError,
    ModelInvalidError,
    ModelVersionUnsupportedError,
    ModelTypeUnsupportedError,
    FilePathInvalidError,
    FileSystemError,
    ModelDataUnalignedError,
    ModelDownloadError,
    UnknownError,
)
from ._vad_segments import vad_segments  # noqa: E402

vad_segments.__module__ = "qel_sdk"

from ._qel_sdk import Enroller  # noqa: E402

from . import models  # noqa: E402

__all__ = [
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
