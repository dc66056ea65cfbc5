"""The trained models that ship inside the package.

``default_enhancement()`` is a 48 kHz enhancement network with a voice-activity head (no
smart mixer); ``default_vad()`` a 16 kHz voice-activity detector. Both return the
path of the file, to hand to ``Model.from_file``.
"""

from pathlib import Path

_DIRECTORY = Path(__file__).resolve().parent / "models"

__all__ = ["default_enhancement", "default_vad"]


def _path(name: str) -> str:
    path = _DIRECTORY / name
    if not path.is_file():
        raise FileNotFoundError(f"the packaged model {name!r} is missing from {_DIRECTORY}; "
                                "reinstall qel_sdk")
    return str(path)


def default_enhancement() -> str:
    """Path of the packaged 48 kHz enhancement model."""
    return _path("qel_enhance_48k.qelmodel")


def default_vad() -> str:
    """Path of the packaged 16 kHz voice-activity detector."""
    return _path("qel_vad_16k.qelmodel")
