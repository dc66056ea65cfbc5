"""Event-loop lag while eight ProcessorAsync streams process audio.

    .venv/bin/python bench/bench_async.py [--streams 8] [--seconds 5] [--model M.qelmodel]

Each stream feeds its own ProcessorAsync 10 ms blocks (480 samples at 48 kHz) of the identity
network with enhancement metadata (fft 960, hop 480) and awaits each block before the next. A
ticker task on the same loop sleeps 1 ms at a time and records how late it wakes; that delay is
the loop's lag. Three runs on one loop:

- idle: the ticker alone (the floor: timer and scheduling granularity);
- paced: every stream submits a block each 10 ms, as an audio source does;
- flat out: every stream submits its next block as soon as the previous one is back.

For each: worst and median tick delay, the 99th percentile, and the blocks per second with the
median and 99th percentile round trip of a block (submit to result). QEL_NUM_THREADS sets the
pool size as usual.

The peer runs the same streams the way plain asyncio code would: synchronous Processors called
through loop.run_in_executor on a ThreadPoolExecutor with as many threads as the pool.
"""

import argparse
import asyncio
import concurrent.futures
import functools
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import qel_sdk
from qel_sdk import _qel_sdk

ROOT = Path(__file__).resolve().parents[1]
RATE, BLOCK = 48000, 480
TICK = 0.001


def identity_model_file(directory):
    sys.path.insert(0, str(ROOT / "tools"))
    import qelmodel

    path = Path(directory) / "identity_48k.qelmodel"
    path.write_bytes(qelmodel.enhancement_identity_model(RATE, 960, BLOCK).to_bytes())
    return path


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


async def ticker(stop, lags):
    clock = time.perf_counter
    while not stop.is_set():
        start = clock()
        await asyncio.sleep(TICK)
        lags.append(clock() - start - TICK)


class ExecutorProcessor:
    """A synchronous Processor behind run_in_executor, shaped like ProcessorAsync."""

    def __init__(self, model, config, executor):
        self.processor = qel_sdk.Processor(model, config)
        self.executor = executor

    def process_async(self, block):
        loop = asyncio.get_running_loop()
        return loop.run_in_executor(self.executor,
                                    functools.partial(self.processor.process, block.copy()))


async def stream(processor, seconds, paced, trips):
    block = (0.1 * np.random.default_rng(len(trips)).standard_normal(BLOCK)).astype(np.float32)
    clock = time.perf_counter
    start = clock()
    due = start
    while clock() - start < seconds:
        if paced:
            due += BLOCK / RATE
            delay = due - clock()
            if delay > 0:
                await asyncio.sleep(delay)
        sent = clock()
        await processor.process_async(block)
        trips.append(clock() - sent)


async def run(processors, seconds, mode):
    lags, trips = [], []
    stop = asyncio.Event()
    tick = asyncio.create_task(ticker(stop, lags))
    if mode == "idle":
        await asyncio.sleep(seconds)
    else:
        await asyncio.gather(*(stream(p, seconds, mode == "paced", trips) for p in processors))
    stop.set()
    await tick
    return lags, trips


def report(mode, lags, trips, seconds):
    ms = 1e3
    line = (f"{mode:>8}: tick delay worst {max(lags) * ms:7.3f} ms, median "
            f"{statistics.median(lags) * ms:6.3f} ms, p99 {percentile(lags, 0.99) * ms:6.3f} ms "
            f"({len(lags)} ticks)")
    if trips:
        line += (f"; {len(trips) / seconds:8.0f} blocks/s, round trip median "
                 f"{statistics.median(trips) * ms:6.3f} ms, p99 "
                 f"{percentile(trips, 0.99) * ms:6.3f} ms")
    print(line, flush=True)


async def measure(processors, seconds, modes):
    await asyncio.gather(*(p.process_async(np.zeros(BLOCK, np.float32)) for p in processors))
    for mode in modes:
        lags, trips = await run(processors, seconds, mode)
        report(mode, lags, trips, seconds)


async def main_async(args, model):
    config = qel_sdk.ProcessorConfig(RATE, BLOCK)
    processors = [qel_sdk.ProcessorAsync(model, config) for _ in range(args.streams)]
    await processors[0].process_async(np.zeros(BLOCK, np.float32))
    threads = len(_qel_sdk._processing_thread_names())
    print(f"{args.streams} streams, {threads} pool threads, {os.cpu_count()} logical "
          f"processors, {args.seconds} s per run, tick {TICK * 1e3:.0f} ms")
    print("ProcessorAsync")
    await measure(processors, args.seconds, ("idle", "paced", "flat out"))
    print(f"peer: Processor in run_in_executor, {threads} threads")
    with concurrent.futures.ThreadPoolExecutor(threads) as executor:
        peers = [ExecutorProcessor(model, config, executor) for _ in range(args.streams)]
        await measure(peers, args.seconds, ("paced", "flat out"))


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--streams", type=int, default=8)
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--model", help="a 48 kHz enhancement model (default: identity network)")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        path = args.model or identity_model_file(d)
        model = qel_sdk.Model.from_file(path)
    asyncio.run(main_async(args, model))


if __name__ == "__main__":
    main()
