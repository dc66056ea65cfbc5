"""Training of the shipped models on the reference networks:

    python -m qelmodel.train enhance|vad CONFIG.json [--fresh] [--steps N] [--max-minutes M]

A task (`enhance.TASK`, `vad.TASK`, listed in `TASKS` of `__main__`) says
how to build the network, make a batch, compute the loss and export the container; `loop.run`
does the rest: resumable checkpoints, progress bar, loss log, validation, best weights.
"""

from .loop import Task, TrainConfig, load_config, run  # noqa: F401
