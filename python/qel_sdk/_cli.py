"""The qel-sdk command-line tool (``python -m qel_sdk``).

Each subcommand is one entry of ``_COMMANDS``: a name, a help line, a function that adds
its arguments and a function that runs it and returns the exit status.
"""

import argparse
import sys

from . import _errors
from . import _qel_sdk

# Metadata kinds and network kinds in the engine's numbering.
_MODEL_KINDS = ("Enhancement", "TseEnhancement", "Vad", "Analysis", "Identity", "Enrollment")
_NETWORK_KINDS = (
    "AudioInsightCrnn",
    "Identity",
    "Dfn",
    "DfnVad",
    "FastEnhancer",
    "ObservabilityUnet",
    "TitaNet",
)
_INFO_SAMPLE_RATES = (16000, 44100, 48000)

# Failures of loading a model file, reported as one line.
_LOAD_ERRORS = (
    _errors.FileSystemError,
    _errors.FilePathInvalidError,
    _errors.ModelInvalidError,
    _errors.ModelVersionUnsupportedError,
    _errors.ModelDataUnalignedError,
    _errors.InternalError,
    _errors.UnknownError,
)


class _Failure(Exception):
    """A failure the tool reports as one line on stderr."""


def _name(table, index):
    return table[index] if 0 <= index < len(table) else f"unknown ({index})"


def _load_model(path):
    try:
        return _qel_sdk.Model.from_file(path)
    except _LOAD_ERRORS as e:
        raise _Failure(f"cannot load model {path!r}: {type(e).__name__}: {e.message}") from None


def _add_info_arguments(parser):
    parser.add_argument("model", metavar="MODEL", help="path of a .qelmodel file")


def _run_info(args, out):
    model = _load_model(args.model)
    info = _qel_sdk._model_info(model)
    linear, stack, heap = info["arena_sizes"]
    block_sizes = ", ".join(
        f"{model.get_optimal_block_size(rate)} at {rate} Hz" for rate in _INFO_SAMPLE_RATES
    )
    rows = (
        ("id", model.get_id()),
        ("kind", _name(_MODEL_KINDS, info["kind"])),
        ("network", _name(_NETWORK_KINDS, info["network_kind"])),
        ("native sample rate", f"{model.get_optimal_sample_rate()} Hz"),
        ("optimal block size", block_sizes),
        ("arena sizes", f"linear {linear} B, stack {stack} B, heap {heap} B"),
    )
    width = max(len(label) for label, _ in rows) + 1
    for label, value in rows:
        print(f"{label + ':':<{width}} {value}", file=out)
    return 0


_COMMANDS = (
    ("info", "show what a model file holds", _add_info_arguments, _run_info),
)


def _parser(prog):
    parser = argparse.ArgumentParser(
        prog=prog, description="Speech enhancement, voice activity detection and analysis."
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for name, help_text, add_arguments, run in _COMMANDS:
        sub = commands.add_parser(name, help=help_text, description=help_text)
        add_arguments(sub)
        sub.set_defaults(run=run)
    return parser


def main(argv=None, prog="qel-sdk"):
    """Runs the tool with ``argv`` (default: the process arguments); returns the exit status."""
    args = _parser(prog).parse_args(argv)
    try:
        return args.run(args, sys.stdout)
    except _Failure as failure:
        message = str(failure).replace("\n", " ")  # always exactly one line
        print(f"{prog} {args.command}: error: {message}", file=sys.stderr)
        return 1
