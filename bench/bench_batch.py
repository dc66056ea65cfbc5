"""Wall time of a batch of `python -m qel_sdk enhance` over many files, one worker against many.

    .venv/bin/python bench/bench_batch.py [--files 200] [--jobs 1 8] [--repeat 3]
                                          [--audio ../shared/data/speech_noisy_snr0_48k.wav]

The batch is --files symbolic links to one WAV file in a temporary directory, enhanced by the
identity network with enhancement metadata (48 kHz, fft 960, hop 480): what is timed is the
tool's own work per file (read, stream in blocks through a processor, write) and the workers'
start, not a network. Each run is the whole command, from start to exit, into a fresh output
directory; the table gives the median of --repeat runs per worker count, the audio processed
per second of wall time and the speed-up over the first worker count.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))


def _default_audio():
    for parent in ROOT.parents:
        candidate = parent / "shared" / "data" / "speech_noisy_snr0_48k.wav"
        if candidate.exists():
            return candidate
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--files", type=int, default=200)
    ap.add_argument("--jobs", type=int, nargs="+", default=[1, min(8, os.cpu_count() or 1)])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--audio", type=Path, default=_default_audio())
    args = ap.parse_args()
    if args.audio is None or not args.audio.exists():
        ap.error("no audio file: pass --audio")

    import qelmodel
    import soundfile as sf

    seconds = sf.info(str(args.audio)).duration
    with tempfile.TemporaryDirectory(prefix="bench_batch") as temp:
        temp = Path(temp)
        model = temp / "identity.qelmodel"
        model.write_bytes(qelmodel.enhancement_identity_model(48000, 960, 480).to_bytes())
        source = temp / "in"
        source.mkdir()
        for i in range(args.files):
            os.symlink(args.audio.resolve(), source / f"f{i:04}.wav")
        rows = []
        for jobs in args.jobs:
            times = []
            for r in range(args.repeat):
                out = temp / f"out-{jobs}-{r}"
                start = time.perf_counter()
                done = subprocess.run([sys.executable, "-m", "qel_sdk", "enhance", source, out,
                                       "--model", model, "-j", str(jobs)],
                                      capture_output=True, text=True)
                times.append(time.perf_counter() - start)
                if done.returncode != 0:
                    sys.exit(done.stderr)
            rows.append((jobs, statistics.median(times)))

    print(f"{args.files} files of {seconds:.2f} s ({args.audio.name}), identity model, "
          f"{os.cpu_count()} logical cores, median of {args.repeat}")
    print("| -j | wall time | audio per wall second | speed-up |")
    print("| --- | --- | --- | --- |")
    first = rows[0][1]
    for jobs, wall in rows:
        print(f"| {jobs} | {wall:.2f} s | {args.files * seconds / wall:.0f} s | "
              f"{first / wall:.2f}x |")


if __name__ == "__main__":
    main()
