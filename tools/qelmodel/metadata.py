"""Model metadata records (field 6 of the Model record), in encoding order."""

from __future__ import annotations

import dataclasses
import enum
from typing import Any

from .encoding import (DURATION, ENUM, F32, RECORD, USIZE, U32, Duration, Opt, Record,
                       Variant, fld)


class WindowSymmetry(enum.IntEnum):
    Periodic = 0
    Symmetric = 1


@dataclasses.dataclass
class Hann(Variant):
    """`WindowType` variant 0, the only window the container carries."""

    INDEX = 0
    symmetry: Any = fld(ENUM, WindowSymmetry.Periodic)


@dataclasses.dataclass
class StftConfig(Record):
    sample_rate: Any = fld(U32, 48000)
    fft_size: Any = fld(USIZE, 960)
    window_size: Any = fld(USIZE, 960)
    window: Any = fld(RECORD, factory=Hann)  # WindowType
    hop_size: Any = fld(USIZE, 480)


@dataclasses.dataclass
class VadConfig(Record):
    """Detector defaults carried by the metadata (not the network's VAD head configuration)."""

    sensitivity: Any = fld(F32, 0.5)
    minimum_speech_duration: Any = fld(DURATION, factory=lambda: Duration(0, 50_000_000))
    speech_hold_duration: Any = fld(DURATION, factory=lambda: Duration(0, 200_000_000))


@dataclasses.dataclass
class DynamicOaConfig(Record):
    smoothing_time: Any = fld(DURATION, factory=lambda: Duration(0, 100_000_000))
    min_speech_duration: Any = fld(DURATION, factory=lambda: Duration(0, 50_000_000))
    hold_duration: Any = fld(DURATION, factory=lambda: Duration(0, 500_000_000))
    vad_threshold_low_clip: Any = fld(F32, 0.1)
    vad_threshold_max: Any = fld(F32, 0.6)
    max_dry_wet: Any = fld(F32, 1.0)
    routing_vad_threshold: Any = fld(F32, 0.5)
    routing_duration: Any = fld(DURATION, factory=lambda: Duration(1, 0))


@dataclasses.dataclass
class AnalysisPostprocessingConfig(Record):
    weight_0: Any = fld(F32, 1.0)
    weight_1: Any = fld(F32, 0.0)
    weight_2: Any = fld(F32, 0.0)


@dataclasses.dataclass
class StreamingConfig(Record):
    first: Any = fld(USIZE, 0)
    second: Any = fld(USIZE, 0)


@dataclasses.dataclass
class Enhancement(Variant):
    INDEX = 0
    stft: Any = fld(RECORD, factory=StftConfig)
    lookahead_frames: Any = fld(USIZE, 0)
    default_enhancement_level: Any = fld(Opt(F32), None)
    enhancement_level_scale: Any = fld(Opt(F32), None)
    vad: Any = fld(Opt(RECORD), None)
    dynamic_oa: Any = fld(Opt(RECORD), None)


@dataclasses.dataclass
class TseEnhancement(Variant):
    INDEX = 1
    stft: Any = fld(RECORD, factory=StftConfig)
    lookahead_frames: Any = fld(USIZE, 0)
    voiceprint_len: Any = fld(USIZE, 192)
    default_enhancement_level: Any = fld(Opt(F32), None)
    enhancement_level_scale: Any = fld(Opt(F32), None)
    vad: Any = fld(Opt(RECORD), None)
    dynamic_oa: Any = fld(Opt(RECORD), None)


@dataclasses.dataclass
class Vad(Variant):
    INDEX = 2
    stft: Any = fld(RECORD, factory=StftConfig)
    lookahead_frames: Any = fld(USIZE, 0)
    vad: Any = fld(RECORD, factory=VadConfig)


@dataclasses.dataclass
class Analysis(Variant):
    INDEX = 3
    stft: Any = fld(RECORD, factory=StftConfig)
    analysis_frames: Any = fld(USIZE, 100)
    analysis_count: Any = fld(USIZE, 10)
    postprocessing: Any = fld(RECORD, factory=AnalysisPostprocessingConfig)
    streaming: Any = fld(Opt(RECORD), None)


@dataclasses.dataclass
class Identity(Variant):
    INDEX = 4


@dataclasses.dataclass
class Enrollment(Variant):
    INDEX = 5
    stft: Any = fld(RECORD, factory=StftConfig)
    enrollment_frames: Any = fld(USIZE, 100)
    enrollment_param_b: Any = fld(USIZE, 0)
    enrollment_param_c: Any = fld(USIZE, 0)
    enrollment_param_d: Any = fld(USIZE, 0)


METADATA_KINDS = {
    "enhancement": Enhancement,
    "tse_enhancement": TseEnhancement,
    "vad": Vad,
    "analysis": Analysis,
    "identity": Identity,
    "enrollment": Enrollment,
}

# Fixed framing the reader uses for Identity metadata.
IDENTITY_STFT = StftConfig(48000, 960, 960, Hann(WindowSymmetry.Periodic), 480)
