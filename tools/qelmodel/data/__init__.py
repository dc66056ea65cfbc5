"""Training data: speech (neural voices fetched by name from the Hugging Face hub, recorded
prompts and synthesisers from Debian's packages, augmented), recorded noises from Debian's
game and music-on-hold packages, synthetic noises, simulated rooms and the mixer that turns
them into (noisy, target, speech label) examples. `models/training_data.md` lists every source.

    python -m qelmodel.data build OUT_DIR --rate 48000 --utterances 3600 --jobs 7 \
        --sources piper=0.85,debian=0.15 --prompts build/data/debs
    python -m qelmodel.data noises BANK_DIR --rate 48000
    corpus = Corpus.load(OUT_DIR)
    mixer = Mixer(corpus, noise_bank=BANK_DIR)
    ex = mixer.example(rng, seconds=2.0)      # ex.noisy, ex.target, ex.speech (per 10 ms)
"""

from .corpus import Corpus, build_corpus  # noqa: F401
from .mix import Example, Mixer  # noqa: F401
from .noise import NOISE_KINDS, make_noise  # noqa: F401
from .recorded import NoiseBank, build_bank  # noqa: F401
from .rooms import early_part, room_impulse  # noqa: F401
from .text import sentences  # noqa: F401
from .tts import VOICES, Voice, synthesize  # noqa: F401
