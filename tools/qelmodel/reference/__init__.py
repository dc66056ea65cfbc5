"""PyTorch reference networks and layers (needs torch)."""

from .dfn import (DeepFilterNet, DfnEncoder, DfnStates, DfnVadHead, calibrate_,  # noqa: F401
                  noise_spectra, random_dfn, randomize_)
from .dfn_vad import DfnVad, random_dfn_vad  # noqa: F401
from .layers import (Conv2dNormAct, Conv2dNormActPixelShuffle, FilmFusion,  # noqa: F401
                     GroupedLinear, SqueezedGru, activation, complex_spectrogram_filter)
from .fast_enhancer import (FastEnhancer, RnnFormer, RnnFormerBlock,  # noqa: F401
                            random_fast_enhancer)
