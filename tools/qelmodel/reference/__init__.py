"""PyTorch reference networks and layers (needs torch)."""

from .dfn import DeepFilterNet, DfnStates, randomize_, random_dfn  # noqa: F401
from .layers import (Conv2dNormAct, Conv2dNormActPixelShuffle, FilmFusion,  # noqa: F401
                     GroupedLinear, SqueezedGru, activation, complex_spectrogram_filter)
