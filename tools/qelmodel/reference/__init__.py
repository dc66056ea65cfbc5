"""PyTorch reference networks and layers (needs torch)."""

from .dfn import (DeepFilterNet, DfnStates, calibrate_, noise_spectra,  # noqa: F401
                  random_dfn, randomize_)
from .layers import (Conv2dNormAct, Conv2dNormActPixelShuffle, FilmFusion,  # noqa: F401
                     GroupedLinear, SqueezedGru, activation, complex_spectrogram_filter)
from .fast_enhancer import (FastEnhancer, RnnFormer, RnnFormerBlock,  # noqa: F401
                            random_fast_enhancer)
