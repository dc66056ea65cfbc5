"""Training data made on this machine: synthesised speech (text-to-speech voices, augmented),
noises, simulated rooms and the mixer that turns them into (noisy, target, speech label)
examples. Nothing is downloaded.

    python -m qelmodel.data build OUT_DIR --rate 48000 --utterances 3000 --jobs 6
    corpus = Corpus.load(OUT_DIR)
    mixer = Mixer(corpus, noise_file="../shared/data/noise_48k.wav")
    ex = mixer.example(rng, seconds=2.0)      # ex.noisy, ex.target, ex.speech (per 10 ms)
"""

from .corpus import Corpus, build_corpus  # noqa: F401
from .mix import Example, Mixer  # noqa: F401
from .noise import NOISE_KINDS, make_noise  # noqa: F401
from .recorded import NoiseBank, build_bank  # noqa: F401
from .rooms import early_part, room_impulse  # noqa: F401
from .text import sentences  # noqa: F401
from .tts import VOICES, Voice, synthesize  # noqa: F401
