"""The qel-sdk command-line tool (``python -m qel_sdk``).

Each subcommand is one entry of ``_COMMANDS``: a name, a help line, a description, a
function that adds its arguments and a function that runs it and returns the exit status.
"""

import argparse
import os
import sys

import numpy as np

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


def _cache_dir():
    """Where --model-id keeps downloaded models: $XDG_CACHE_HOME/qel_sdk or ~/.cache/qel_sdk."""
    base = os.environ.get("XDG_CACHE_HOME", "")
    if not os.path.isabs(base):  # relative values are to be ignored
        base = os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "qel_sdk")


def _byte_progress(label):
    """A progress callback drawing a bar of bytes and rate on a terminal, and its closer."""
    if not sys.stderr.isatty():
        return None, lambda: None
    try:
        from tqdm import tqdm
    except ImportError:
        return None, lambda: None
    bar = tqdm(total=None, unit="B", unit_scale=True, unit_divisor=1024, desc=label,
               file=sys.stderr, leave=False)

    def update(received, total):
        if total and bar.total != total:
            bar.total = total
        bar.update(received - bar.n)

    return update, bar.close


def _download(model_id, directory):
    """Downloads `model_id` into `directory` with a progress bar; the model file's path."""
    update, close = _byte_progress(model_id)
    try:
        if update is None:
            return _qel_sdk.Model.download(model_id, directory)
        return _qel_sdk._download_with_progress(model_id, directory, update)
    except _errors.ModelDownloadError as e:
        raise _Failure(f"cannot download model {model_id!r}: {e.details}") from None
    finally:
        close()


def _add_model_arguments(parser):
    """--model PATH or --model-id ID (downloaded into the cache), exactly one of them."""
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--model", metavar="PATH", help="path of a .qelmodel file")
    group.add_argument("--model-id", metavar="ID",
                       help=f"identifier of a catalogue model, downloaded into {_cache_dir()} "
                            "(the catalogue is QEL_MODEL_CATALOGUE_URL)")


def _model_from_args(args):
    """The model that --model or --model-id (see _add_model_arguments) names, loaded."""
    if args.model is not None:
        return _load_model(args.model)
    return _load_model(_download(args.model_id, _cache_dir()))


def _add_download_arguments(parser):
    parser.add_argument("model_id", metavar="MODEL_ID", help="identifier of the model")
    parser.add_argument("directory", metavar="DIR",
                        help="directory to store the model file in (created if missing)")


def _run_download(args, out):
    print(_download(args.model_id, args.directory), file=out)
    return 0


_DOWNLOAD_DESCRIPTION = (
    "Downloads a model file from the model catalogue (base URL: the QEL_MODEL_CATALOGUE_URL "
    "environment variable) into DIR, verifies its checksum and prints its path. A file already "
    "there with the right checksum is kept."
)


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
    needed = info["needed_arena_sizes"]
    if needed is not None:
        rows += (("arenas needed", "linear {} B, stack {} B, heap {} B".format(*needed)),)
    elif info["arena_problem"] is not None:
        rows += (("arenas needed", f"none: the network cannot run ({info['arena_problem']})"),)
    weights = info["weights"]
    rows += (("weights", f"{weights} ({4 * weights} bytes of f32)"),)
    if info["network_config"]:
        rows += (("network config", info["network_config"]),)
    width = max(len(label) for label, _ in rows) + 1
    for label, value in rows:
        print(f"{label + ':':<{width}} {value}", file=out)
    return 0


# Output sample formats of enhance: name -> (full scale, integer type or None for float).
_SUBTYPES = {
    "PCM_16": (2.0**15, np.int16),
    "PCM_24": (2.0**23, np.int32),
    "FLOAT": (None, None),
}
# Files longer than this show a progress bar (on a terminal only).
_PROGRESS_MIN_SECONDS = 30.0

_ENHANCE_HELP = "enhance a mono WAV file with a model"
_ENHANCE_DESCRIPTION = (
    "Enhances a mono WAV file with a model, block by block as an audio callback would, at the "
    "file's own sample rate. The processing delay is compensated: the output lines up with the "
    "input sample for sample and has the same length. Multichannel files are refused (mix "
    "them down first). Needs the soundfile package."
)


def _positive_int(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if value <= 0:
        raise argparse.ArgumentTypeError(f"must be positive: {value}")
    return value


def _add_enhance_arguments(parser):
    parser.add_argument("input", metavar="IN", help="mono WAV file to enhance")
    parser.add_argument("output", metavar="OUT", help="WAV file to write (replaced if it exists)")
    _add_model_arguments(parser)
    parser.add_argument("--level", metavar="L", type=float,
                        help="enhancement level, 0.0 to 1.0 (default: the model's)")
    parser.add_argument("--block-size", metavar="B", type=_positive_int,
                        help="samples per processing call (default: the model's optimal block "
                             "size at the file's sample rate)")
    parser.add_argument("--subtype", choices=sorted(_SUBTYPES),
                        help="output sample format (default: FLOAT for floating-point input, "
                             "PCM_16 otherwise)")


def _soundfile():
    try:
        import soundfile
    except ImportError:
        raise _Failure("reading and writing WAV files needs the soundfile package "
                       "(pip install soundfile)") from None
    return soundfile


def _progress(total, enabled):
    if enabled:
        try:
            from tqdm import tqdm
        except ImportError:
            pass
        else:
            return tqdm(total=total, unit="block", file=sys.stderr, leave=False)
    return None


def _to_subtype(samples, subtype):
    """Samples in the written format, rounded to nearest (the library would truncate)."""
    scale, int_type = _SUBTYPES[subtype]
    if int_type is None:
        return samples
    scaled = np.clip(np.rint(samples.astype(np.float64) * scale), -scale, scale - 1)
    if subtype == "PCM_24":
        return scaled.astype(np.int32) << 8  # 24-bit values in the top bits of 32
    return scaled.astype(int_type)


def _error_line(e):
    return f"{type(e).__name__}: {getattr(e, 'message', e)}"


def _run_enhance(args, out):
    sf = _soundfile()
    try:
        info = sf.info(args.input)
    except Exception as e:  # soundfile reports unreadable files with several types
        raise _Failure(f"cannot read {args.input!r}: {e}") from None
    if info.channels != 1:
        raise _Failure(f"{args.input!r} has {info.channels} channels; enhance takes mono "
                       "audio only (mix it down first)")
    model = _model_from_args(args)
    rate = info.samplerate
    block = args.block_size or model.get_optimal_block_size(rate)
    try:
        processor = _qel_sdk.Processor(model, _qel_sdk.ProcessorConfig(rate, block))
    except _errors.AudioConfigUnsupportedError:
        raise _Failure(f"the model does not support {rate} Hz with blocks of {block} samples"
                       ) from None
    except (_errors.ModelTypeUnsupportedError, _errors.InternalError) as e:
        raise _Failure(f"cannot enhance with {args.model or args.model_id!r}: {_error_line(e)}"
                       ) from None
    context = processor.get_context()
    if args.level is not None:
        try:
            context.set_parameter(_qel_sdk.ProcessorParameter.EnhancementLevel, args.level)
        except _errors.ParameterOutOfRangeError:
            raise _Failure(f"--level {args.level} is outside 0.0 to 1.0") from None
    delay = context.get_audio_delay()

    try:
        samples, _ = sf.read(args.input, dtype="float32", always_2d=False)
    except Exception as e:
        raise _Failure(f"cannot read {args.input!r}: {e}") from None
    count = len(samples)
    # Feed `delay` extra samples so that the last input sample comes out, then drop the
    # first `delay` output samples. Blocks stay full: the tail is zero-padded.
    blocks = -(-(count + delay) // block)
    padded = np.zeros(blocks * block, dtype=np.float32)
    padded[:count] = samples
    enhanced = np.empty_like(padded)
    bar = _progress(blocks, sys.stderr.isatty() and count >= _PROGRESS_MIN_SECONDS * rate)
    try:
        for start in range(0, blocks * block, block):
            enhanced[start:start + block] = processor.process(padded[start:start + block])
            if bar is not None:
                bar.update()
    except (_errors.AudioConfigMismatchError, _errors.NotInitializedError,
            _errors.InternalError, _errors.UnknownError) as e:
        raise _Failure(f"processing failed: {_error_line(e)}") from None
    finally:
        if bar is not None:
            bar.close()

    subtype = args.subtype or ("FLOAT" if info.subtype in ("FLOAT", "DOUBLE") else "PCM_16")
    try:
        sf.write(args.output, _to_subtype(enhanced[delay:delay + count], subtype), rate,
                 subtype=subtype, format="WAV")
    except Exception as e:
        raise _Failure(f"cannot write {args.output!r}: {e}") from None
    return 0


_COMMANDS = (
    ("info", "show what a model file holds", "Shows what a model file holds.",
     _add_info_arguments, _run_info),
    ("enhance", _ENHANCE_HELP, _ENHANCE_DESCRIPTION, _add_enhance_arguments, _run_enhance),
    ("download", "download a model from the model catalogue", _DOWNLOAD_DESCRIPTION,
     _add_download_arguments, _run_download),
)


def _parser(prog):
    parser = argparse.ArgumentParser(
        prog=prog, description="Speech enhancement, voice activity detection and analysis."
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for name, help_text, description, add_arguments, run in _COMMANDS:
        sub = commands.add_parser(name, help=help_text, description=description)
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
