"""The qel-sdk command-line tool (``python -m qel_sdk``).

Each subcommand is one entry of ``_COMMANDS``: a name, a help line, a description, a
function that adds its arguments and a function that runs it and returns the exit status.
"""

import argparse
import contextlib
import os
import secrets
import sys

import numpy as np

from . import _batch
from . import _errors
from . import _qel_sdk
from . import models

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


def _add_model_arguments(parser, default=None):
    """--model PATH or --model-id ID (downloaded into the cache), at most one of them; both
    absent means `default()` (a packaged model's path), or is an error without a default."""
    group = parser.add_mutually_exclusive_group(required=default is None)
    group.add_argument("--model", metavar="PATH",
                       help="path of a .qelmodel file" + (
                           f" (default: the packaged {default.__name__.replace('default_', '')}"
                           " model)" if default is not None else ""))
    group.add_argument("--model-id", metavar="ID",
                       help=f"identifier of a catalogue model, downloaded into {_cache_dir()} "
                            "(the catalogue is QEL_MODEL_CATALOGUE_URL)")
    parser.set_defaults(default_model=default)


def _model_path(args):
    """The file that --model or --model-id (see _add_model_arguments) names, downloaded; the
    command's packaged default when neither is given."""
    if args.model is not None:
        return args.model
    if args.model_id is None:
        try:
            args.model = args.default_model()
        except FileNotFoundError as e:
            raise _Failure(str(e)) from None
        return args.model
    return _download(args.model_id, _cache_dir())


def _model_from_args(args):
    """The model that --model or --model-id (see _add_model_arguments) names, loaded."""
    if getattr(args, "loaded_model", None) is not None:  # a batch worker loads it once
        return args.loaded_model
    return _load_model(_model_path(args))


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
    "PCM_32": (2.0**31, np.int32),
    "FLOAT": (None, None),
}


def _output_subtype(input_subtype):
    """The output format that keeps an input's precision: integer PCM of 16, 24 or 32 bits as
    it is, float as FLOAT (the engine computes in 32-bit float, so DOUBLE gains nothing), and
    16-bit PCM for 8-bit and compressed inputs, whose steps 16 bits hold."""
    if input_subtype in ("FLOAT", "DOUBLE"):
        return "FLOAT"
    return input_subtype if input_subtype in _SUBTYPES else "PCM_16"


# Files longer than this show a progress bar (on a terminal only).
_PROGRESS_MIN_SECONDS = 30.0

_ENHANCE_HELP = "enhance a mono WAV file with a model"
_ENHANCE_DESCRIPTION = (
    "Enhances a mono WAV file with a model, block by block as an audio callback would, at the "
    "file's own sample rate. The processing delay is compensated: the output lines up with the "
    "input sample for sample and has the same length. Multichannel files are refused (mix "
    "them down first). Target-speaker models keep the voice whose voiceprint --voiceprint "
    "gives. Needs the soundfile package."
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
    parser.add_argument("input", metavar="IN", help="mono WAV file to enhance" + _BATCH_INPUT)
    parser.add_argument("output", metavar="OUT", help="WAV file to write (replaced if it exists); "
                                                      "for many inputs, the output directory")
    _add_model_arguments(parser, models.default_enhancement)
    parser.add_argument("--level", metavar="L", type=float,
                        help="enhancement level, 0.0 to 1.0 (default: the model's)")
    parser.add_argument("--block-size", metavar="B", type=_positive_int,
                        help="samples per processing call (default: the model's optimal block "
                             "size at the file's sample rate)")
    parser.add_argument("--subtype", choices=sorted(_SUBTYPES),
                        help="output sample format (default: the input's: PCM_16, PCM_24 and "
                             "PCM_32 as they are, FLOAT for floating-point input, PCM_16 for "
                             "8-bit and compressed input, which a note on stderr says)")
    parser.add_argument("--voiceprint", metavar="VOICE.npy",
                        help="target-speaker models: the voiceprint of the voice to keep, a "
                             "float32 array saved with numpy.save (as the enroll command "
                             "writes it)")


def _soundfile():
    try:
        import soundfile
    except ImportError:
        raise _Failure("reading and writing WAV files needs the soundfile package "
                       "(pip install soundfile)") from None
    return soundfile


def _progress(total, enabled, unit="block", file=None):
    if enabled:
        try:
            from tqdm import tqdm
        except ImportError:
            pass
        else:
            return tqdm(total=total, unit=unit, file=file or sys.stderr, leave=False)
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


def _read_voiceprint(path):
    try:
        values = np.load(path, allow_pickle=False)
    except (OSError, ValueError) as e:
        raise _Failure(f"cannot read voiceprint {path!r}: {e}") from None
    if values.ndim != 1 or values.dtype.kind not in "fiu":
        raise _Failure(f"voiceprint {path!r} must be a one-dimensional array of numbers, got "
                       f"shape {values.shape} of {values.dtype}")
    return np.ascontiguousarray(values, dtype=np.float32)


def _set_voiceprint(processor, path, model_name):
    """The voiceprint of --voiceprint on the processor; a target-speaker model without one is
    refused before any audio is processed."""
    if path is None:
        try:
            needs_one = processor.voiceprint is None
        except _errors.ModelTypeUnsupportedError:
            needs_one = False
        if needs_one:
            raise _Failure(f"{model_name!r} enhances a target speaker: give the speaker's "
                           "voiceprint with --voiceprint")
        return
    values = _read_voiceprint(path)
    try:
        processor.set_voiceprint(values)
    except _errors.ModelTypeUnsupportedError:
        raise _Failure(f"--voiceprint needs a target-speaker model; {model_name!r} is not one"
                       ) from None
    except _errors.ParameterOutOfRangeError:
        raise _Failure(f"voiceprint {path!r} has {len(values)} values, a length "
                       f"{model_name!r} does not take") from None


def _error_line(e):
    return f"{type(e).__name__}: {getattr(e, 'message', e)}"


class _WriteTarget:
    """The file object soundfile writes an output through. soundfile reports any failed write
    as "System error.", so the OSError behind it is kept here to name the cause."""

    def __init__(self, fd):
        self._file = os.fdopen(fd, "w+b", buffering=0)
        self.error = None
        self.interrupted = False

    def write(self, data):
        view = memoryview(data).cast("B")
        done = 0
        try:
            while done < len(view):  # a raw write may take only part
                done += self._file.write(view[done:])
        except OSError as e:
            self.error = self.error or e
        except KeyboardInterrupt:
            # Raised inside soundfile's callback it would only be printed; the write fails
            # instead and the interruption is raised again once soundfile returns.
            self.interrupted = True
        return done

    def read(self, size=-1):
        return self._file.read(size)

    def seek(self, offset, whence=os.SEEK_SET):
        return self._file.seek(offset, whence)

    def tell(self):
        return self._file.tell()

    def finish(self):
        """Flushes the file to the disk and closes it."""
        try:
            os.fsync(self._file.fileno())
        finally:
            self._file.close()

    def close(self):
        self._file.close()


def _temporary_beside(directory, name):
    """A hidden, unique name in `directory` for a file that will replace `name` once
    complete."""
    return os.path.join(directory, f".{name}.{secrets.token_hex(6)}.part")


def _cause(e):
    """The one-line reason of a failed read or write: the errno text where there is one."""
    return getattr(e, "strerror", None) or str(e)


@contextlib.contextmanager
def _replaced_when_complete(path):
    """A _WriteTarget for `path`. The data goes to a hidden temporary file beside it, which
    replaces `path` only once the block has finished; on any failure or interruption the
    temporary is removed and `path` stays as it was. Write failures become one _Failure line
    naming their cause. A symbolic link at `path` keeps pointing to the file it names."""
    final = os.path.realpath(path)
    directory, name = os.path.split(final)
    temporary = _temporary_beside(directory, name)
    try:
        target = _WriteTarget(os.open(temporary, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o666))
    except OSError as e:
        raise _Failure(f"cannot write {path!r}: {_cause(e)}") from None
    try:
        try:
            yield target
            target.finish()
            os.replace(temporary, final)
        except _Failure:
            raise
        except Exception as e:  # soundfile's own types, or the OSError of fsync or rename
            if target.interrupted:
                raise KeyboardInterrupt from None
            raise _Failure(f"cannot write {path!r}: {_cause(target.error or e)}") from None
    except BaseException:
        target.close()
        with contextlib.suppress(OSError):
            os.remove(temporary)
        raise
    with contextlib.suppress(OSError):  # the rename itself reaches the disk
        dir_fd = os.open(directory, os.O_RDONLY)
        try:
            os.fsync(dir_fd)
        finally:
            os.close(dir_fd)


def _refuse_same_file(source, output):
    """Refuses an output that is the input itself, by name or through a link."""
    try:
        same = os.path.samefile(source, output)
    except OSError:  # one of them does not exist (yet)
        same = os.path.realpath(source) == os.path.realpath(output)
    if same:
        raise _Failure(f"the output {output!r} is the input file; give another name")


# Blocks read, processed and written per step of enhance: about a second of audio at 48 kHz
# in memory at a time, whatever the file's length.
_STREAM_BLOCKS = 100


def _run_enhance(args, out):
    sf = _soundfile()
    _refuse_same_file(args.input, args.output)
    info = _mono_info(sf, args.input, "enhance")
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
    _set_voiceprint(processor, args.voiceprint, args.model or args.model_id)
    context = processor.get_context()
    if args.level is not None:
        try:
            context.set_parameter(_qel_sdk.ProcessorParameter.EnhancementLevel, args.level)
        except _errors.ParameterOutOfRangeError:
            raise _Failure(f"--level {args.level} is outside 0.0 to 1.0") from None
    delay = context.get_audio_delay()
    count = info.frames
    subtype = args.subtype or _output_subtype(info.subtype)
    if args.subtype is None and subtype != info.subtype:
        print(f"note: {args.input!r} is {info.subtype}; {args.output!r} is written as {subtype}",
              file=sys.stderr)
    # Feed `delay` extra samples so that the last input sample comes out, then drop the
    # first `delay` output samples. Blocks stay full: the tail is zero-padded.
    blocks = -(-(count + delay) // block)
    bar = _progress(blocks, sys.stderr.isatty() and count >= _PROGRESS_MIN_SECONDS * rate)
    try:
        with _replaced_when_complete(args.output) as target, \
                sf.SoundFile(target, "w", rate, 1, subtype, format="WAV") as sink:
            _stream(processor, _blocks_of(sf, args.input, block, blocks), delay, count,
                    lambda samples: sink.write(_to_subtype(samples, subtype)), bar)
    finally:
        if bar is not None:
            bar.close()
    return 0


def _blocks_of(sf, path, block, blocks):
    """`blocks` blocks of `block` samples of the file, read a step at a time; zeros after
    its end."""
    step = np.zeros(_STREAM_BLOCKS * block, dtype=np.float32)
    try:
        with sf.SoundFile(path) as source:
            for first in range(0, blocks, _STREAM_BLOCKS):
                n = min(_STREAM_BLOCKS, blocks - first)
                got = len(source.read(n * block, dtype="float32", always_2d=False,
                                      out=step[:n * block]))
                step[got:n * block] = 0.0
                for k in range(n):
                    yield step[k * block:(k + 1) * block]
    except _Failure:
        raise
    except Exception as e:  # soundfile reports unreadable files with several types
        raise _Failure(f"cannot read {path!r}: {_cause(e)}") from None


def _stream(processor, blocks, delay, count, write, bar):
    """Processes `blocks` and writes output samples delay .. delay + count - 1, in steps."""
    position = 0  # output samples made so far
    pending = []
    try:
        for samples in blocks:
            enhanced = processor.process(samples)
            # Only the span that lines up with the input is kept.
            first, last = max(position, delay), min(position + len(enhanced), delay + count)
            if first < last:
                pending.append(enhanced[first - position:last - position])
            position += len(enhanced)
            if len(pending) >= _STREAM_BLOCKS:
                write(np.concatenate(pending))
                pending.clear()
            if bar is not None:
                bar.update()
    except (_errors.AudioConfigMismatchError, _errors.NotInitializedError,
            _errors.InternalError, _errors.UnknownError) as e:
        raise _Failure(f"processing failed: {_error_line(e)}") from None
    if pending:
        write(np.concatenate(pending))


_VAD_HELP = "find the speech in a mono WAV file with a detector model"
_VAD_DESCRIPTION = (
    "Runs a voice activity detector over a mono WAV file, block by block as an audio callback "
    "would, and prints the speech segments as start and end times in seconds, corrected for "
    "the detector's prediction delay. --json and --csv write the segments to a file, --plot "
    "draws the waveform with the raw speech probability and the decision over it (needs "
    "matplotlib). Needs the soundfile package."
)
# Command-line name -> (the parameter's keyword name in vad_segments, help).
_VAD_OPTIONS = {
    "sensitivity": ("sensitivity",
                    "VadParameter.Sensitivity: probability above which a block is speech"),
    "hold": ("speech_hold_duration", "VadParameter.SpeechHoldDuration, seconds"),
    "min_speech": ("minimum_speech_duration", "VadParameter.MinimumSpeechDuration, seconds"),
}


def _add_vad_arguments(parser):
    parser.add_argument("input", metavar="IN", help="mono WAV file to analyse" + _BATCH_INPUT)
    _add_model_arguments(parser, models.default_vad)
    for name, (_, help_text) in _VAD_OPTIONS.items():
        parser.add_argument("--" + name.replace("_", "-"), dest=name, metavar="V", type=float,
                            help=help_text + " (default: the model's)")
    parser.add_argument("--json", metavar="OUT", help="write the segments as JSON" + _BATCH_DIR)
    parser.add_argument("--csv", metavar="OUT", help="write the segments as CSV" + _BATCH_DIR)
    parser.add_argument("--plot", metavar="OUT.png",
                        help="draw waveform, probability and decision into a PNG file"
                             + _BATCH_DIR)


def _mono_info(sf, path, command):
    """soundfile's facts of a mono file; a _Failure for anything else."""
    # soundfile says only "System error." for a file it cannot open: ask the system first.
    try:
        with open(path, "rb"):
            pass
    except OSError as e:
        raise _Failure(f"cannot read {path!r}: {_cause(e)}") from None
    try:
        info = sf.info(path)
    except Exception as e:  # soundfile reports unreadable files with several types
        raise _Failure(f"cannot read {path!r}: {e}") from None
    if info.channels != 1:
        raise _Failure(f"{path!r} has {info.channels} channels; {command} takes mono audio "
                       "only (mix it down first)")
    return info


def _read_mono(sf, path, command):
    info = _mono_info(sf, path, command)
    try:
        samples, _ = sf.read(path, dtype="float32", always_2d=False)
    except Exception as e:
        raise _Failure(f"cannot read {path!r}: {e}") from None
    return info, samples


def _write_text(path, text):
    try:
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(text)
    except OSError as e:
        raise _Failure(f"cannot write {path!r}: {e.strerror or e}") from None


def _pyplot():
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        raise _Failure("--plot needs the matplotlib package (pip install matplotlib)") from None
    return plt


def _save_figure(plt, fig, path):
    fig.tight_layout()
    try:
        fig.savefig(path, format="png")
    except OSError as e:
        raise _Failure(f"cannot write {path!r}: {e.strerror or e}") from None
    finally:
        plt.close(fig)


def _plot_vad(path, samples, track):
    plt = _pyplot()
    rate = track.sample_rate
    fig, ax = plt.subplots(figsize=(12, 4), dpi=100)
    t = np.arange(len(samples)) / rate
    ax.plot(t, samples, color="0.6", linewidth=0.5, label="waveform")
    ax.set_xlabel("time (s)")
    ax.set_ylabel("amplitude")
    ax.set_xlim(0.0, max(len(samples) / rate, 1.0 / rate))
    over = ax.twinx()
    starts = np.append(track.block_starts(), track.block_starts()[-1] + track.block / rate)
    over.stairs(track.probabilities, starts, color="tab:blue", label="speech probability")
    over.stairs(track.decisions.astype(np.float32), starts, color="tab:red", linewidth=1.5,
                label="speech detected")
    over.set_ylim(-0.05, 1.05)
    over.set_ylabel("probability / decision")
    lines = ax.get_legend_handles_labels()[0] + over.get_legend_handles_labels()[0]
    labels = ax.get_legend_handles_labels()[1] + over.get_legend_handles_labels()[1]
    ax.legend(lines, labels, loc="upper right", fontsize="small")
    _save_figure(plt, fig, path)


def _run_vad(args, out):
    from . import _vad_segments

    sf = _soundfile()
    info, samples = _read_mono(sf, args.input, "vad")
    model = _model_from_args(args)
    rate = info.samplerate
    given = {n: getattr(args, n) for n in _VAD_OPTIONS if getattr(args, n) is not None}
    parameters = _vad_segments.named_parameters(
        {_VAD_OPTIONS[n][0]: value for n, value in given.items()})
    block = model.get_optimal_block_size(rate)
    blocks = -(-len(samples) // max(block, 1))
    bar = _progress(blocks, sys.stderr.isatty() and len(samples) >= _PROGRESS_MIN_SECONDS * rate)
    try:
        track = _vad_segments.track(model, samples, rate, parameters,
                                    progress=(lambda k: bar.update()) if bar else None)
    except _errors.AudioConfigUnsupportedError:
        raise _Failure(f"the model does not support {rate} Hz") from None
    except _errors.ParameterOutOfRangeError:
        listed = ", ".join(f"{n} {value}" for n, value in given.items())
        raise _Failure(f"a detector parameter is out of range ({listed})") from None
    except (_errors.ModelTypeUnsupportedError, _errors.InternalError,
            _errors.UnknownError) as e:
        raise _Failure(f"cannot detect with {args.model or args.model_id!r}: {_error_line(e)}"
                       ) from None
    finally:
        if bar is not None:
            bar.close()
    segments = track.segments()
    if args.json:
        import json
        _write_text(args.json, json.dumps(
            {"sample_rate": rate, "prediction_delay_samples": track.delay,
             "segments": [{"start": s, "end": e} for s, e in segments]}, indent=2) + "\n")
    if args.csv:
        _write_text(args.csv, "start,end\n" + "".join(f"{s:.6f},{e:.6f}\n" for s, e in segments))
    if args.plot:
        _plot_vad(args.plot, samples, track)
    for start, end in segments:
        print(f"{start:.3f}\t{end:.3f}", file=out)
    return 0


_ANALYZE_HELP = "score the audio quality of a mono WAV file with an analysis model"
_ANALYZE_DESCRIPTION = (
    "Scores a mono WAV file with an analysis model in windows of five seconds, at the file's "
    "own sample rate, and prints the seven scores per window as a table. Windows start every "
    "STEP seconds (default: five) as long as a whole window fits; a file of five seconds or "
    "less gives one window. Needs the soundfile package; --plot needs matplotlib."
)
# Score names in the order of AnalysisResult, with the table's column headings.
_SCORES = (
    ("risk_score", "risk"),
    ("speaker_reverb", "reverb"),
    ("speaker_loudness", "loudness"),
    ("interfering_speech", "interfering"),
    ("media_speech", "media"),
    ("noise", "noise"),
    ("packet_loss", "packet_loss"),
)
_WINDOW_SECONDS = 5


def _positive_float(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not value > 0:
        raise argparse.ArgumentTypeError(f"must be positive: {text}")
    return value


def _add_analyze_arguments(parser):
    parser.add_argument("input", metavar="IN", help="mono WAV file to analyse" + _BATCH_INPUT)
    _add_model_arguments(parser)
    parser.add_argument("--step", metavar="SECONDS", type=_positive_float,
                        help="seconds from one window start to the next (default: 5)")
    parser.add_argument("--json", metavar="OUT",
                        help="also write the windows as JSON to OUT" + _BATCH_DIR)
    parser.add_argument("--csv", metavar="OUT",
                        help="also write the windows as CSV to OUT" + _BATCH_DIR)
    parser.add_argument("--plot", metavar="OUT.png",
                        help="draw the scores over time under the waveform into OUT.png"
                             + _BATCH_DIR)


def _window_starts(count, window, step):
    """Starts 0, step, ... no later than count - window (just 0 for a short file)."""
    if count <= window:
        return [0]
    return list(range(0, count - window + 1, step))


def _analyze_windows(analyzer, samples, rate, step, show_progress):
    window = _WINDOW_SECONDS * rate
    starts = _window_starts(len(samples), window, step)
    bar = _progress(len(starts), show_progress)
    rows = []
    try:
        for start in starts:
            # One window per call: each analyses from a reset pair, exactly as one long call.
            (result,) = analyzer.analyze(samples[start:start + window], rate)
            rows.append((start / rate, result))
            if bar is not None:
                bar.update()
    except (_errors.AudioConfigUnsupportedError, _errors.AudioConfigMismatchError,
            _errors.InternalError, _errors.UnknownError) as e:
        raise _Failure(f"analysis failed: {_error_line(e)}") from None
    finally:
        if bar is not None:
            bar.close()
    return rows


def _records(rows):
    return [dict([("start", start), ("end", start + _WINDOW_SECONDS)] +
                 [(name, getattr(r, name)) for name, _ in _SCORES]) for start, r in rows]


def _csv_text(records):
    import csv
    import io

    buf = io.StringIO()
    writer = csv.DictWriter(buf, fieldnames=list(records[0]), lineterminator="\n")
    writer.writeheader()
    writer.writerows(records)
    return buf.getvalue()


def _plot(path, samples, rate, rows):
    plt = _pyplot()
    fig, (wave, scores) = plt.subplots(2, 1, sharex=True, figsize=(10, 6),
                                       gridspec_kw={"height_ratios": (1, 2)})
    # A long file is drawn from at most 20000 points.
    stride = max(1, len(samples) // 20000)
    t = np.arange(0, len(samples), stride) / rate
    wave.plot(t, samples[::stride], linewidth=0.5, color="0.3")
    wave.set_ylabel("amplitude")
    centres = [start + _WINDOW_SECONDS / 2 for start, _ in rows]
    for name, _ in _SCORES:
        scores.plot(centres, [getattr(r, name) for _, r in rows], marker="o", label=name)
    scores.set_xlabel("time (s)")
    scores.set_ylabel("score")
    scores.legend(loc="upper right", fontsize="small", ncol=2)
    _save_figure(plt, fig, path)


def _run_analyze(args, out):
    sf = _soundfile()
    info, samples = _read_mono(sf, args.input, "analyze")
    rate = info.samplerate
    model = _model_from_args(args)
    try:
        analyzer = _qel_sdk.FileAnalyzer(model)
    except (_errors.ModelTypeUnsupportedError, _errors.ModelInvalidError,
            _errors.InternalError) as e:
        raise _Failure(f"cannot analyse with {args.model or args.model_id!r}: {_error_line(e)}"
                       ) from None
    step = max(1, round(args.step * rate)) if args.step else _WINDOW_SECONDS * rate
    show = sys.stderr.isatty() and len(samples) >= _PROGRESS_MIN_SECONDS * rate
    rows = _analyze_windows(analyzer, samples, rate, step, show)

    headings = ["time"] + [h for _, h in _SCORES]
    table = [headings] + [[f"{s:.2f}-{s + _WINDOW_SECONDS:.2f}"] +
                          [f"{getattr(r, n):.4f}" for n, _ in _SCORES] for s, r in rows]
    widths = [max(len(row[i]) for row in table) for i in range(len(headings))]
    for row in table:
        print("  ".join(cell.rjust(w) for cell, w in zip(row, widths)), file=out)
    records = _records(rows)
    if args.json:
        import json

        _write_text(args.json, json.dumps({"input": args.input, "sample_rate": rate,
                                           "window_seconds": _WINDOW_SECONDS,
                                           "windows": records}, indent=2) + "\n")
    if args.csv:
        _write_text(args.csv, _csv_text(records))
    if args.plot:
        _plot(args.plot, samples, rate, rows)
    return 0


# Batch mode (see _batch): per command, its output options and the suffix of their files
# (None: the input's own name).
_BATCH_OUTPUTS = {
    "enhance": {"output": None},
    "vad": {"json": ".json", "csv": ".csv", "plot": ".png"},
    "analyze": {"json": ".json", "csv": ".csv", "plot": ".png"},
}
_BATCH_INPUT = ", or a directory (its .wav files) or a quoted glob of them: batch mode"
_BATCH_DIR = "; in batch mode a directory, one file per input"
_BATCH_DESCRIPTION = (
    " Given a directory or a glob, it processes every file in parallel worker processes (-j) or "
    "on a Ray cluster (--ray), writing one output per input under the same relative path. "
    "A manifest in each output directory (.qel_sdk-batch.jsonl) records what made each output "
    "(the model's identifier and checksum, the options): outputs that the same model and "
    "options made are skipped, any other output there is made again. A failing file is "
    "reported and the rest go on, and the exit status is 1 if any failed."
)

_ENROLL_HELP = "compute the voiceprint of the speaker in a mono WAV file"
_ENROLL_DESCRIPTION = (
    "Computes the voiceprint of the one speaker in a mono WAV file with an enrollment model, at "
    "the file's own sample rate, and saves it as a NumPy .npy file: 192 float32 values of unit "
    "length, for target-speaker enhancement. Audio beyond the model's enrollment length is not "
    "used. Needs the soundfile package."
)


def _add_enroll_arguments(parser):
    parser.add_argument("input", metavar="VOICE", help="mono WAV file of one speaker")
    _add_model_arguments(parser)
    parser.add_argument("-o", "--output", metavar="OUT.npy", required=True,
                        help="where to save the voiceprint")


def _run_enroll(args, out):
    sf = _soundfile()
    info, samples = _read_mono(sf, args.input, "enroll")
    model = _model_from_args(args)
    rate = info.samplerate
    try:
        enroller = _qel_sdk.Enroller(model)
        voiceprint = enroller.enroll(np.ascontiguousarray(samples, np.float32), rate)
    except _errors.AudioConfigUnsupportedError:
        raise _Failure(f"the model does not support {rate} Hz") from None
    except ValueError:
        raise _Failure(f"{args.input!r} is too short: less than one hop of audio") from None
    except _errors.ParameterOutOfRangeError:
        raise _Failure(f"{args.input!r} holds samples that are not finite") from None
    except (_errors.ModelTypeUnsupportedError, _errors.ModelInvalidError,
            _errors.InternalError, _errors.UnknownError) as e:
        raise _Failure(f"cannot enroll with {args.model or args.model_id!r}: {_error_line(e)}"
                       ) from None
    try:
        with open(args.output, "wb") as f:
            np.save(f, voiceprint)
    except OSError as e:
        raise _Failure(f"cannot write {args.output!r}: {e.strerror or e}") from None
    print(f"wrote {args.output} ({voiceprint.size} values)", file=out)
    return 0


_COMMANDS = (
    ("info", "show what a model file holds", "Shows what a model file holds.",
     _add_info_arguments, _run_info),
    ("enhance", _ENHANCE_HELP, _ENHANCE_DESCRIPTION, _add_enhance_arguments, _run_enhance),
    ("vad", _VAD_HELP, _VAD_DESCRIPTION, _add_vad_arguments, _run_vad),
    ("analyze", _ANALYZE_HELP, _ANALYZE_DESCRIPTION, _add_analyze_arguments, _run_analyze),
    ("enroll", _ENROLL_HELP, _ENROLL_DESCRIPTION, _add_enroll_arguments, _run_enroll),
    ("download", "download a model from the model catalogue", _DOWNLOAD_DESCRIPTION,
     _add_download_arguments, _run_download),
)


def _parser(prog):
    parser = argparse.ArgumentParser(
        prog=prog, description="Speech enhancement, voice activity detection and analysis."
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for name, help_text, description, add_arguments, run in _COMMANDS:
        if name in _BATCH_OUTPUTS:
            description += _BATCH_DESCRIPTION
        sub = commands.add_parser(name, help=help_text, description=description)
        add_arguments(sub)
        if name in _BATCH_OUTPUTS:
            _batch.add_arguments(sub)
        sub.set_defaults(run=run)
    return parser


def main(argv=None, prog="qel-sdk"):
    """Runs the tool with ``argv`` (default: the process arguments); returns the exit status."""
    args = _parser(prog).parse_args(argv)
    try:
        if args.command in _BATCH_OUTPUTS:
            if _batch.is_batch(args):
                return _batch.run(args, _BATCH_OUTPUTS[args.command], prog)
            _batch.check_single(args)
        return args.run(args, sys.stdout)
    except BrokenPipeError:
        # The reader went away (`| head`): stop quietly, as command-line tools do.
        import os
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    except _Failure as failure:
        message = str(failure).replace("\n", " ")  # always exactly one line
        print(f"{prog} {args.command}: error: {message}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        # Ctrl-C: what was being written is gone already; 128 + SIGINT, as shells report it.
        return 130
