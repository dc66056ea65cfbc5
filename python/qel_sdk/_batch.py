"""Batch mode of the command-line tool: one command over a directory or a glob of files.

The files are processed in worker processes (``-j N``) or, with ``--ray ADDRESS``, by Ray Data
actors on a cluster; every worker loads the model once. Each output is written under a
temporary name beside its final one and renamed once complete, so an output that exists is
complete, and an interrupted run leaves nothing that counts as done.

Each output directory holds a manifest, ``.qel_sdk-batch.jsonl``, with one line per output
written: its path below the directory, what made it (the command, the model's identifier and
the SHA-256 of its file, the options) and the file's inode. A later run skips an output only
when its last line names the same maker and the file is still the one written then; any other
output (made differently, replaced since, or from a run without a manifest) is made again.
The line is written before the rename and names the new file's inode, so a run killed between
the two leaves a line that matches no file.
"""

import argparse
import contextlib
import hashlib
import io
import json
import os
import sys

_WILDCARDS = "*?["


def add_arguments(parser):
    parser.add_argument("-j", "--jobs", metavar="N", type=_positive_int,
                        help="batch mode: worker processes (default: one per core; with --ray "
                             "the cluster's CPUs)")
    parser.add_argument("--ray", metavar="ADDRESS",
                        help="batch mode: run on the Ray cluster at ADDRESS (needs the ray "
                             "extra: pip install 'qel_sdk[ray]')")


def _positive_int(text):
    from . import _cli

    return _cli._positive_int(text)


def is_batch(args):
    """Whether the input names many files: a directory, or a glob that is no existing file."""
    text = args.input
    return os.path.isdir(text) or (not os.path.exists(text) and
                                   any(c in text for c in _WILDCARDS))


def check_single(args):
    """Refuses the batch options for a single input file."""
    from . import _cli

    if getattr(args, "jobs", None) is not None or getattr(args, "ray", None) is not None:
        raise _cli._Failure("-j and --ray take a directory or a glob as input")


def _glob_base(pattern):
    """The leading directories of `pattern` without wildcards; outputs keep the path below."""
    parts = pattern.split(os.sep)
    head = []
    for part in parts[:-1]:
        if any(c in part for c in _WILDCARDS):
            break
        head.append(part)
    base = os.sep.join(head)
    if not base:
        return os.sep if pattern.startswith(os.sep) else os.curdir
    return base


def _inside(path, directories):
    path = os.path.realpath(path)
    return any(os.path.commonpath([path, d]) == d for d in directories)


def _inputs(text, output_dirs):
    """(base directory, input files): a directory's .wav files, or the files a glob matches,
    sorted, without those inside an output directory below the base (earlier outputs are no
    inputs)."""
    import glob

    from . import _cli

    if os.path.isdir(text):
        base = text
        found = [os.path.join(text, n) for n in os.listdir(text)
                 if n.lower().endswith(".wav") and not n.startswith(".")]
    else:
        base = _glob_base(text)
        found = glob.glob(text, recursive=True)
    outputs = {os.path.realpath(d) for d in output_dirs} - {os.path.realpath(base)}
    files = sorted(p for p in found if os.path.isfile(p) and not _inside(p, outputs))
    if not files:
        what = f"no .wav files in {text!r}" if os.path.isdir(text) else f"no files match {text!r}"
        raise _cli._Failure(what)
    return base, files


MANIFEST = ".qel_sdk-batch.jsonl"
# Arguments that say where things go or how the batch runs, not what an output holds.
_NOT_MAKERS = {"input", "command", "jobs", "ray", "model", "model_id", "default_model", "run",
               "loaded_model", "maker"}


def _file_sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def _maker(args, outputs, model, model_path):
    """What makes this batch's outputs, as a JSON text: the command, the model (identifier
    and file checksum) and every option but those naming outputs or workers. Options naming
    an input file (the voiceprint) stand for that file's checksum."""
    from . import _cli

    options = {}
    for name, value in sorted(vars(args).items()):
        if name in _NOT_MAKERS or name in outputs or callable(value):
            continue
        if name == "voiceprint" and value is not None:
            try:
                value = {"sha256": _file_sha256(value)}
            except OSError as e:
                raise _cli._Failure(f"cannot read voiceprint {value!r}: {_cli._cause(e)}"
                                    ) from None
        options[name] = value
    try:
        model_sha256 = _file_sha256(model_path)
    except OSError as e:
        raise _cli._Failure(f"cannot read model {model_path!r}: {_cli._cause(e)}") from None
    return json.dumps({"command": args.command, "model": model.get_id(),
                       "model_sha256": model_sha256, "options": options}, sort_keys=True)


def _read_manifest(directory):
    """{relative path: (maker, inode)} from the manifest in `directory`; the last line of an
    output wins, and lines that do not parse (a run killed mid-line) are passed over."""
    records = {}
    try:
        with open(os.path.join(directory, MANIFEST), encoding="utf-8") as f:
            for line in f:
                try:
                    entry = json.loads(line)
                    records[entry["output"]] = (json.dumps(entry["made_by"], sort_keys=True),
                                                entry["inode"])
                except (ValueError, KeyError, TypeError):
                    continue
    except FileNotFoundError:
        pass
    except OSError as e:
        from . import _cli

        raise _cli._Failure(f"cannot read {os.path.join(directory, MANIFEST)!r}: "
                            f"{_cli._cause(e)}") from None
    return records


def _record(directory, relative, maker, path):
    """Appends the line of the output at `path` (not yet renamed) to the manifest."""
    line = json.dumps({"output": relative, "made_by": json.loads(maker),
                       "inode": os.stat(path).st_ino}, sort_keys=True) + "\n"
    fd = os.open(os.path.join(directory, MANIFEST), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o666)
    try:
        os.write(fd, line.encode("utf-8"))  # one write: lines of parallel workers stay whole
    finally:
        os.close(fd)


def _made_by(target, directory, relative, maker, records):
    """Whether the output at `target` is the file this maker wrote."""
    record = records.get(relative)
    if record is None or record[0] != maker:
        return False
    try:
        return os.stat(target).st_ino == record[1]
    except OSError:
        return False


def _compact(directory):
    """Rewrites the manifest with the last line of each output still there, when it holds
    more; atomically, so a failure keeps the longer one."""
    path = os.path.join(directory, MANIFEST)
    try:
        with open(path, encoding="utf-8") as f:
            count = sum(1 for _ in f)
    except OSError:
        return
    records = _read_manifest(directory)
    kept = {k: v for k, v in records.items() if os.path.exists(os.path.join(directory, k))}
    if count == len(kept):
        return
    from . import _cli

    temporary = _cli._temporary_beside(directory, MANIFEST)
    try:
        with open(temporary, "w", encoding="utf-8") as f:
            for relative, (maker, inode) in sorted(kept.items()):
                f.write(json.dumps({"output": relative, "made_by": json.loads(maker),
                                    "inode": inode}, sort_keys=True) + "\n")
        os.replace(temporary, path)
    except OSError:
        with contextlib.suppress(OSError):
            os.remove(temporary)


def _jobs(args, outputs):
    """One (input, ((attribute, final path, output directory, path below it), ...)) per
    input file.

    `outputs` maps each output attribute of the command to the suffix its files get (None: the
    input's name); the attributes given on the command line name the output directories."""
    from . import _cli

    dirs = {a: getattr(args, a) for a in outputs if getattr(args, a) is not None}
    if not dirs:
        options = " and/or ".join("--" + a for a in outputs)
        raise _cli._Failure(f"a directory or glob input needs {options} naming output "
                            "directories")
    for d in dirs.values():
        if os.path.exists(d) and not os.path.isdir(d):
            raise _cli._Failure(f"{d!r} is not a directory (a directory or glob input writes "
                                "one output per file into a directory)")
    base, files = _inputs(args.input, dirs.values())
    sources = {os.path.realpath(f) for f in files}
    written = {}
    jobs = []
    for source in files:
        relative = os.path.relpath(source, base)
        targets = []
        for attribute, directory in dirs.items():
            suffix = outputs[attribute]
            name = relative if suffix is None else os.path.splitext(relative)[0] + suffix
            target = os.path.join(directory, name)
            if os.path.realpath(target) in sources:
                raise _cli._Failure(f"the output {target!r} would replace an input")
            key = os.path.abspath(target)
            if key in written:
                raise _cli._Failure(f"{written[key]!r} and {source!r} would both write "
                                    f"{target!r}")
            written[key] = source
            targets.append((attribute, target, os.path.abspath(directory),
                            os.path.relpath(target, directory)))
        jobs.append((source, tuple(targets)))
    return jobs


def process(run, options, job, model):
    """Runs the command `run` on one input with the loaded `model`; None, or why it failed.

    Each output goes to a hidden temporary name in its directory and replaces the final name
    only once the command has finished; whatever happens, no temporary file stays behind."""
    from . import _cli

    source, targets = job
    args = argparse.Namespace(**options)
    args.input = source
    args.loaded_model = model
    renames = []
    for attribute, target, root, relative in targets:
        directory, name = os.path.split(target)
        temporary = _cli._temporary_beside(directory, name)
        setattr(args, attribute, temporary)
        renames.append((temporary, target, root, relative))
    try:
        for temporary, *_ in renames:
            os.makedirs(os.path.dirname(temporary) or os.curdir, exist_ok=True)
        # Per-file output and progress bars would garble the batch's own bar.
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
            run(args, io.StringIO())
        for temporary, target, root, relative in renames:
            _record(root, relative, options["maker"], temporary)  # the rename keeps the inode
            os.replace(temporary, target)
        return None
    except _cli._Failure as failure:
        return str(failure)
    except OSError as e:
        return f"cannot write {e.filename!r}: {e.strerror or e}"
    except Exception as e:  # one file's surprise must not end the batch
        return f"{type(e).__name__}: {e}"
    finally:
        for temporary, *_ in renames:
            with contextlib.suppress(FileNotFoundError):
                os.remove(temporary)


# The model of this worker process, loaded once by _start_worker.
_worker_model = []


def _start_worker(model_path):
    import signal

    from . import _cli

    # Ctrl-C reaches the whole process group; the batch's own process decides what stops.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    _worker_model.append(_cli._load_model(model_path))


def _process_in_worker(run, options, job):
    return process(run, options, job, _worker_model[0])


def _cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def _run_local(run, options, jobs, model, model_path, workers, report):
    if workers == 1:
        for job in jobs:
            report(job, process(run, options, job, model))
        return
    import multiprocessing
    from concurrent.futures import ProcessPoolExecutor, as_completed
    from concurrent.futures.process import BrokenProcessPool

    # Spawned, not forked: the engine's runtime threads do not survive a fork.
    pool = ProcessPoolExecutor(workers, mp_context=multiprocessing.get_context("spawn"),
                               initializer=_start_worker, initargs=(model_path,))
    try:
        futures = {pool.submit(_process_in_worker, run, options, job): job for job in jobs}
        for future in as_completed(futures):
            try:
                message = future.result()
            except BrokenProcessPool:
                message = "its worker process ended unexpectedly"
            report(futures[future], message)
    finally:
        # On Ctrl-C the files in progress finish (their outputs are complete); the rest wait.
        pool.shutdown(wait=True, cancel_futures=True)


class _RayWorker:
    """A Ray Data actor holding one loaded model; each call processes a batch of files."""

    def __init__(self, run, options, model_path, directory):
        from . import _cli

        if os.path.isdir(directory):
            os.chdir(directory)  # relative paths mean what they meant to the driver
        self._run, self._options = run, options
        self._model = _cli._load_model(model_path)

    def __call__(self, batch):
        import numpy as np

        messages = []
        for source, targets in zip(batch["input"], batch["targets"]):
            job = (str(source), tuple(tuple(t) for t in json.loads(str(targets))))
            messages.append(process(self._run, self._options, job, self._model) or "")
        return {"index": batch["index"], "message": np.array(messages, dtype=object)}


def _run_ray(address, run, options, jobs, model_path, workers, report):
    from . import _cli

    try:
        import ray
        import ray.data
    except ImportError:
        raise _cli._Failure("--ray needs the ray package with Ray Data "
                            "(pip install 'qel_sdk[ray]')") from None
    import logging

    try:
        ray.init(address=address, logging_level=logging.ERROR, log_to_driver=False)
    except Exception as e:  # Ray reports an unreachable cluster with several types
        raise _cli._Failure(f"cannot connect to the Ray cluster at {address!r}: {e}") from None
    try:
        context = ray.data.DataContext.get_current()
        context.enable_progress_bars = False
        logging.getLogger("ray.data").setLevel(logging.ERROR)
        if workers is None:
            workers = max(1, int(ray.cluster_resources().get("CPU", 1)))
        workers = min(workers, len(jobs))
        rows = [{"index": i, "input": source, "targets": json.dumps(targets)}
                for i, (source, targets) in enumerate(jobs)]
        results = ray.data.from_items(rows, override_num_blocks=len(rows)).map_batches(
            _RayWorker, fn_constructor_args=(run, options, os.path.abspath(model_path),
                                             os.getcwd()),
            batch_size=1, batch_format="numpy", num_cpus=1,
            compute=ray.data.ActorPoolStrategy(size=workers))
        try:
            for batch in results.iter_batches(batch_size=1, batch_format="numpy"):
                for index, message in zip(batch["index"], batch["message"]):
                    report(jobs[int(index)], str(message) or None)
        except Exception as e:  # the cluster failed, not a file: what is written stays
            message = str(e).strip().splitlines()
            raise _cli._Failure(f"the Ray job failed: {message[0] if message else type(e).__name__}"
                                ) from None
    finally:
        ray.shutdown()


class _Report:
    """Counts the outcomes, draws one bar for the whole batch and reports each failure."""

    def __init__(self, prog, command, total, skipped, err):
        from . import _cli

        self._prefix = f"{prog} {command}: error: "
        self._err = err
        self.written, self.failed = 0, 0
        self._bar = _cli._progress(total, err.isatty(), unit="file", file=err)
        if self._bar is not None:
            self._bar.update(skipped)

    def __call__(self, job, message):
        if message is None:
            self.written += 1
        else:
            self.failed += 1
            line = self._prefix + f"{job[0]}: " + message.replace("\n", " ")
            if self._bar is not None:
                self._bar.write(line, file=self._err)
            else:
                print(line, file=self._err, flush=True)
        if self._bar is not None:
            self._bar.update()

    def close(self):
        if self._bar is not None:
            self._bar.close()


def run(args, outputs, prog, out=None, err=None):
    """Runs args.run over every input of a batch; the exit status (1 if any file failed).

    `outputs` maps the command's output attributes to their files' suffixes (see _jobs)."""
    from . import _cli

    out = out or sys.stdout
    err = err or sys.stderr
    _cli._soundfile()  # say it once, not once per file
    if getattr(args, "plot", None) is not None:
        _cli._pyplot()
    jobs = _jobs(args, outputs)
    model_path = _cli._model_path(args)
    model = _cli._load_model(model_path)  # a bad model fails once, before any worker starts
    maker = _maker(args, outputs, model, model_path)
    roots = {t[2] for _, targets in jobs for t in targets}
    records = {root: _read_manifest(root) for root in roots}
    pending = []
    for source, targets in jobs:
        missing = tuple(t for t in targets
                        if not _made_by(t[1], t[2], t[3], maker, records[t[2]]))
        if missing:
            pending.append((source, missing))
    skipped = len(jobs) - len(pending)
    options = {k: v for k, v in vars(args).items() if k not in ("run", "loaded_model")}
    options["maker"] = maker
    for attribute in outputs:
        options[attribute] = None
    report = _Report(prog, args.command, len(jobs), skipped, err)
    interrupted = False
    try:
        if pending and args.ray is not None:
            _run_ray(args.ray, args.run, options, pending, model_path, args.jobs, report)
        elif pending:
            workers = min(args.jobs or _cores(), len(pending))
            _run_local(args.run, options, pending, model, model_path, workers, report)
    except KeyboardInterrupt:
        interrupted = True
    finally:
        report.close()
        for root in roots:
            _compact(root)
    print(f"{len(jobs)} files: {report.written} written, {skipped} already complete, "
          f"{report.failed} failed", file=out)
    if interrupted:
        print(f"{prog} {args.command}: interrupted; the same command finishes the batch",
              file=err)
        return 130
    return 1 if report.failed else 0
