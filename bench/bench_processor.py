"""Processor.process per block against the raw C call on the same engine library.

    .venv/bin/python bench/bench_processor.py [--calls 20000] [--rate 48000] [--block 480]
                                              [--model M.qelmodel]

Both sides run the same model (by default the identity network with enhancement metadata at
48 kHz, fft 960, hop 480, so the engine's cost is the re-blocking, STFT, inverse and mix) on
their own processor. The peer calls qel_processor_process through ctypes on libqel.so from the
qel_sdk package directory, in place on one buffer refilled with the same input before each
call. Each call is timed on its own; the figures
are medians with the timer's own cost taken off. ctypes has a fixed cost per call too, shown
as the median of the same call on a null handle (which returns at once); the engine's own
time is the difference.
"""

import argparse
import ctypes
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import qel_sdk

ROOT = Path(__file__).resolve().parents[1]


def identity_model_file(directory):
    sys.path.insert(0, str(ROOT / "tools"))
    import qelmodel

    path = Path(directory) / "identity_48k.qelmodel"
    path.write_bytes(qelmodel.enhancement_identity_model(48000, 960, 480).to_bytes())
    return path


def timer_cost(calls):
    clock = time.perf_counter_ns
    samples = []
    for _ in range(calls):
        t0 = clock()
        samples.append(clock() - t0)
    return statistics.median(samples)


def medians_ns(calls, timer, rounds=20, **kinds):
    """Median time per call of each (setup, call) pair, run in interleaved rounds so that
    every kind sees the same machine state (frequency changes, other load). The setup runs
    before each call, untimed."""
    clock = time.perf_counter_ns
    samples = {name: [] for name in kinds}
    for setup, call in kinds.values():  # warm up caches and branch predictors
        for _ in range(min(calls // 10, 2000)):
            setup()
            call()
    per_round = max(calls // rounds, 1)
    for _ in range(rounds):
        for name, (setup, call) in kinds.items():
            append = samples[name].append
            for _ in range(per_round):
                setup()
                t0 = clock()
                call()
                append(clock() - t0)
    return {name: max(statistics.median(v) - timer, 0.0) for name, v in samples.items()}


def nothing():
    pass


def c_library():
    lib = ctypes.CDLL(os.path.join(os.path.dirname(qel_sdk.__file__), "libqel.so"))
    handle = ctypes.POINTER(ctypes.c_void_p)
    lib.qel_model_create_from_file.argtypes = [handle, ctypes.c_char_p]
    lib.qel_model_destroy.argtypes = [ctypes.c_void_p]
    lib.qel_processor_create.argtypes = [handle, ctypes.c_void_p, ctypes.c_void_p]
    lib.qel_processor_destroy.argtypes = [ctypes.c_void_p]
    lib.qel_processor_initialize.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_size_t,
                                             ctypes.c_bool]
    lib.qel_processor_process.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_float),
                                          ctypes.c_size_t]
    for name in ("qel_model_create_from_file", "qel_processor_create",
                 "qel_processor_initialize", "qel_processor_process"):
        getattr(lib, name).restype = ctypes.c_uint32
    return lib


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown CPU"


def check(code, what):
    if code != 0:
        raise SystemExit(f"{what} failed with code {code}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=20000)
    parser.add_argument("--rate", type=int, default=48000)
    parser.add_argument("--block", type=int, default=480)
    parser.add_argument("--model", help="a .qelmodel file (default: the identity model)")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        model_path = Path(args.model) if args.model else identity_model_file(tmp)
        block = args.block
        audio = (np.random.default_rng(0).standard_normal(block) * 0.1).astype(np.float32)

        model = qel_sdk.Model.from_file(model_path)
        processor = qel_sdk.Processor(model, qel_sdk.ProcessorConfig(args.rate, block))
        process = processor.process

        lib = c_library()
        c_model, c_processor = ctypes.c_void_p(), ctypes.c_void_p()
        check(lib.qel_model_create_from_file(ctypes.byref(c_model), os.fsencode(model_path)),
              "qel_model_create_from_file")
        check(lib.qel_processor_create(ctypes.byref(c_processor), c_model, None),
              "qel_processor_create")
        check(lib.qel_processor_initialize(c_processor, args.rate, block, False),
              "qel_processor_initialize")
        buffer = audio.copy()
        pointer = buffer.ctypes.data_as(ctypes.POINTER(ctypes.c_float))
        c_process = lib.qel_processor_process

        timer = timer_cost(args.calls)
        # Arguments prepared once, so that the peer pays ctypes' call cost but no conversion.
        c_args = (c_processor, pointer, ctypes.c_size_t(block))
        # The same call on a null handle returns at once: what ctypes itself costs.
        null_args = (ctypes.c_void_p(), pointer, ctypes.c_size_t(block))
        # The engine works in place: the peer gets the same input before every call (untimed),
        # or it would go on processing its own output.
        t = medians_ns(args.calls, timer,
                       python=(nothing, lambda: process(audio)),
                       c=(lambda: np.copyto(buffer, audio), lambda: c_process(*c_args)),
                       noop=(nothing, lambda: c_process(*null_args)))
        py_ns, c_ns, noop_ns = t["python"], t["c"], t["noop"]

        lib.qel_processor_destroy(c_processor)
        lib.qel_model_destroy(c_model)

    block_us = block / args.rate * 1e6
    engine_ns = max(c_ns - noop_ns, 0.0)
    rows = [
        ("Processor.process", py_ns),
        ("qel_processor_process via ctypes", c_ns),
        ("the same ctypes call, null handle", noop_ns),
        ("engine alone (difference of the two)", engine_ns),
    ]
    print(f"{cpu_model()}, {os.cpu_count()} logical cores, load average "
          f"{os.getloadavg()[0]:.1f}")
    print(f"model {model_path.name}, {args.rate} Hz, block {block} ({block_us / 1000:g} ms), "
          f"median of {args.calls} calls, timer cost {timer:.0f} ns taken off")
    for label, ns in rows:
        print(f"  {label:<36} {ns / 1000:8.2f} us/block  {100 * ns / 1000 / block_us:6.2f} % "
              "of real time")
    overhead = py_ns - c_ns
    print(f"  Python overhead over the ctypes call: {overhead / 1000:.2f} us/block "
          f"({100 * overhead / c_ns:.0f} % of it)")
    print(f"  Python overhead over the engine alone: {(py_ns - engine_ns) / 1000:.2f} us/block "
          f"(Processor.process / engine = {py_ns / engine_ns:.2f})")


if __name__ == "__main__":
    main()
