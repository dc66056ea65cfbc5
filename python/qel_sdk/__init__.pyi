import asyncio
import os
from typing import ClassVar, final

import numpy as np
import numpy.typing as npt
from . import models as models

__version__: str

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

def get_sdk_version() -> str:
    """The engine library's version (need not equal the package version)."""

def get_compatible_model_version() -> int:
    """The model file format version this library reads."""

def set_sdk_id(id: int) -> None:
    """Records the integration identifier (unsigned 32-bit); only the first value counts."""

class Model:
    """A loaded model. Instances come only from ``Model.from_file`` (no public constructor)."""

    @staticmethod
    def from_file(path: str | os.PathLike[str]) -> Model: ...
    @staticmethod
    def download(model_id: str, download_dir: str | os.PathLike[str]) -> str:
        """Fetches a model file from the catalogue (QEL_MODEL_CATALOGUE_URL); its path."""
    @staticmethod
    def download_async(
        model_id: str, download_dir: str | os.PathLike[str]
    ) -> asyncio.Future[str]: ...
    def get_id(self) -> str: ...
    def get_optimal_sample_rate(self) -> int: ...
    def get_optimal_block_size(self, sample_rate: int) -> int: ...

class OtelConfig:
    """Per-instance telemetry settings, copied when a processor or detector is created."""

    enable: bool
    session_id: str | None
    export_interval_ms: int
    def __init__(
        self, enable: bool, session_id: str | None = None, export_interval_ms: int = 0
    ) -> None: ...

@final
class ProcessorContext:
    """Parameters, reset and latency of a processor, for any thread (no public constructor)."""

    def reset(self) -> None: ...
    def get_parameter(self, parameter: ProcessorParameter) -> float: ...
    def set_parameter(self, parameter: ProcessorParameter, value: float) -> None: ...
    def parameter(self, parameter: ProcessorParameter) -> float:
        """Deprecated alias of ``get_parameter``."""
    def get_audio_delay(self) -> int: ...

class ProcessorConfig:
    """Audio configuration; not validated until it is applied."""

    sample_rate: int
    block_size: int
    variable_block_size: bool
    def __init__(
        self, sample_rate: int, block_size: int, variable_block_size: bool = False
    ) -> None: ...
    @staticmethod
    def optimal(
        model: Model,
        sample_rate: int | None = None,
        block_size: int | None = None,
        variable_block_size: bool = False,
    ) -> ProcessorConfig: ...

@final
class ProcessorParameter:
    """Tunable processor parameters. Members equal ints of their value but do not order."""

    Bypass: ClassVar[ProcessorParameter]
    EnhancementLevel: ClassVar[ProcessorParameter]
    VoiceGain: ClassVar[ProcessorParameter]
    """Deprecated: has no effect."""
    def __int__(self) -> int: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...

class Processor:
    """Real-time speech enhancement of a mono float32 stream, block by block."""

    def __init__(
        self,
        model: Model,
        config: ProcessorConfig | None = None,
        otel_config: OtelConfig | None = None,
    ) -> None: ...
    def initialize(self, config: ProcessorConfig) -> None: ...
    def process(self, audio: npt.NDArray[np.float32]) -> npt.NDArray[np.float32]: ...
    def get_context(self) -> ProcessorContext: ...
    def set_voiceprint(self, voiceprint: npt.NDArray[np.float32]) -> None:
        """Target-speaker models: the voice to enhance; takes effect at the next hop."""
    @property
    def voiceprint(self) -> npt.NDArray[np.float32] | None:
        """A copy of the voiceprint set, or None."""

class ProcessorAsync:
    """Processor for asyncio: the engine work runs on the processing pool (QEL_NUM_THREADS)."""

    def __init__(
        self,
        model: Model,
        config: ProcessorConfig | None = None,
        otel_config: OtelConfig | None = None,
    ) -> None: ...
    def initialize_async(self, config: ProcessorConfig) -> asyncio.Future[None]: ...
    def process_async(
        self, audio: npt.NDArray[np.float32]
    ) -> asyncio.Future[npt.NDArray[np.float32]]: ...
    def get_context(self) -> ProcessorContext:
        """Waits for the pending calls of this instance, blocking the calling thread."""
    def set_voiceprint(self, voiceprint: npt.NDArray[np.float32]) -> None:
        """Target-speaker models: the voice to enhance; takes effect at the next hop processed,
        without waiting for pending calls."""
    @property
    def voiceprint(self) -> npt.NDArray[np.float32] | None:
        """A copy of the voiceprint set, or None."""

@final
class VadParameter:
    """Tunable detector parameters. Members equal ints of their value but do not order."""

    SpeechHoldDuration: ClassVar[VadParameter]
    Sensitivity: ClassVar[VadParameter]
    MinimumSpeechDuration: ClassVar[VadParameter]
    def __int__(self) -> int: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...

class VadContext:
    """Prediction and parameters of a detector, for any thread (no public constructor)."""

    def is_speech_detected(self) -> bool: ...
    def raw_vad_probability(self) -> float: ...
    def get_prediction_delay(self) -> int: ...
    def reset(self) -> None: ...
    def get_parameter(self, parameter: VadParameter) -> float: ...
    def set_parameter(self, parameter: VadParameter, value: float) -> None: ...
    def parameter(self, parameter: VadParameter) -> float:
        """Deprecated alias of ``get_parameter``."""

class Vad:
    """Voice activity detection on a mono float32 stream, block by block."""

    def __init__(
        self,
        model: Model,
        config: ProcessorConfig | None = None,
        otel_config: OtelConfig | None = None,
    ) -> None: ...
    def initialize(self, config: ProcessorConfig) -> None: ...
    def process(self, audio: npt.NDArray[np.float32]) -> None: ...
    def get_context(self) -> VadContext: ...
def analyzer_pair(model: Model) -> tuple[Collector, Analyzer]:
    """A collector (audio thread) and its analyzer (any other thread) over an analysis model."""

@final
class AnalysisResult:
    """The seven scores of one analysis, each 0.0 to 1.0 (no public constructor)."""

    @property
    def risk_score(self) -> float: ...
    @property
    def speaker_reverb(self) -> float: ...
    @property
    def speaker_loudness(self) -> float: ...
    @property
    def interfering_speech(self) -> float: ...
    @property
    def media_speech(self) -> float: ...
    @property
    def noise(self) -> float: ...
    @property
    def packet_loss(self) -> float: ...

class Collector:
    """Buffers audio for its analyzer from the audio thread (no public constructor)."""

    def initialize(self, config: ProcessorConfig) -> None: ...
    def buffer(self, buffer: npt.NDArray[np.float32]) -> None: ...

class Analyzer:
    """Analyses what its collector buffered, from a background thread (no public constructor)."""

    def analyze_buffered(self) -> AnalysisResult: ...
    def reset(self) -> None: ...

class FileAnalyzer:
    """Audio-quality analysis of whole buffers in windows of five seconds."""

    def __init__(self, model: Model) -> None: ...
    def analyze(
        self, audio: npt.NDArray[np.float32], sample_rate: int, step_samples: int | None = None
    ) -> list[AnalysisResult]: ...

class Enroller:
    """Speaker enrollment: a voiceprint from a recording of one speaker."""

    def __init__(self, model: Model) -> None: ...
    def enroll(self, audio: npt.NDArray[np.float32], sample_rate: int) -> npt.NDArray[np.float32]:
        """Unit-length float32 voiceprint of shape (192,); ValueError for less than one hop."""

class VadAsync:
    """Vad for asyncio: the engine work runs on the processing pool (QEL_NUM_THREADS)."""

    def __init__(
        self,
        model: Model,
        config: ProcessorConfig | None = None,
        otel_config: OtelConfig | None = None,
    ) -> None: ...
    def initialize_async(self, config: ProcessorConfig) -> asyncio.Future[None]: ...
    def process_async(self, audio: npt.NDArray[np.float32]) -> asyncio.Future[None]: ...
    def get_context(self) -> VadContext:
        """Waits for the pending calls of this instance, blocking the calling thread."""

class ParameterOutOfRangeError(Exception):
    def __init__(self, message: str) -> None: ...
    @property
    def message(self) -> str: ...

class NotInitializedError(Exception):
    def __init__(self, message: str) -> None: ...
    @property
    def message(self) -> str: ...

class AudioConfigUnsupportedError(Exception):
    def __init__(self, message: str) -> None: ...
    @property
    def message(self) -> str: ...

class AudioConfigMismatchError(Exception):
    def __init__(self, message: str) -> None: ...
    @property
    def message(self) -> str: ...

class InternalError(Exception):
    def __init__(self, message: str) -> None: ...
    @property
    def message(self) -> str: ...

class ParameterFixedError(Exception):
    """Deprecated: no longer raised."""

    def __init__(self, message: str) -> None: ...
    @property
    def message(self) -> str: ...

class ModelInvalidError(Exception):
    def __init__(self, message: str) -> None: ...
    @property
    def message(self) -> str: ...

class ModelVersionUnsupportedError(Exception):
    def __init__(self, message: str) -> None: ...
    @property
    def message(self) -> str: ...

class ModelTypeUnsupportedError(Exception):
    def __init__(self, message: str) -> None: ...
    @property
    def message(self) -> str: ...

class FilePathInvalidError(Exception):
    def __init__(self, message: str) -> None: ...
    @property
    def message(self) -> str: ...

class FileSystemError(Exception):
    def __init__(self, message: str) -> None: ...
    @property
    def message(self) -> str: ...

class ModelDataUnalignedError(Exception):
    def __init__(self, message: str) -> None: ...
    @property
    def message(self) -> str: ...

class ModelDownloadError(Exception):
    def __init__(self, message: str, details: str) -> None: ...
    @property
    def message(self) -> str: ...
    @property
    def details(self) -> str: ...

class UnknownError(Exception):
    def __init__(self, message: str, error_code: int) -> None: ...
    @property
    def message(self) -> str: ...
    @property
    def error_code(self) -> int: ...

def vad_segments(
    model: Model, audio: npt.ArrayLike, sample_rate: int, **parameters: float
) -> list[tuple[float, float]]:
    """Speech segments of a recording as (start, end) seconds, prediction delay compensated."""
