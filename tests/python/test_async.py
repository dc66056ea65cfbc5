"""ProcessorAsync and VadAsync: results against the synchronous classes, ordering, the event
loop's responsiveness, cancellation, lifetime, and the processing pool's threads."""

import asyncio
import contextvars
import gc
import json
import os
import statistics
import time

import numpy as np
import pytest

import qel_sdk
import qelmodel
from qel_sdk import _qel_sdk

POOL_PREFIX = "qel-processing-thread-"
OS_POOL_NAME = POOL_PREFIX[:15]  # Linux keeps 15 bytes of a thread name
HEAVY_BLOCK = 4 * 48000  # a block the heavy model needs tens of milliseconds for


@pytest.fixture(scope="module")
def heavy_model(tmp_path_factory):
    """A full-size random enhancement network at 48 kHz: stateful, and slow enough per block
    that a blocked event loop or a call run out of turn shows."""
    cfg = qelmodel.dfn_config(fft_size=960, hop_size=480, erb_bands=32, df_bins=96,
                              conv_channels=64, emb_hidden=256, linear_groups=8)
    net = qelmodel.random_dfn(np.random.default_rng(1), cfg)
    meta = qelmodel.enhancement_metadata(qelmodel.stft_config(48000, 960, 480), lookahead_frames=2)
    path = tmp_path_factory.mktemp("heavy") / "heavy.qelmodel"
    path.write_bytes(qelmodel.model(net, meta, "heavy", 1 << 16, 1 << 18, 1 << 18).to_bytes())
    return qel_sdk.Model.from_file(path)


@pytest.fixture
def identity(ten_ms_model):
    return qel_sdk.Model.from_file(ten_ms_model)


def blocks(count, size, seed=0):
    rng = np.random.default_rng(seed)
    return [(0.1 * rng.standard_normal(size)).astype(np.float32) for _ in range(count)]


def sync_outputs(model, config, inputs):
    processor = qel_sdk.Processor(model, config)
    return [processor.process(x) for x in inputs]


def assert_blocks_equal(actual, expected):
    assert len(actual) == len(expected)
    for i, (a, e) in enumerate(zip(actual, expected)):
        assert a.dtype == np.float32 and a.shape == e.shape, i
        np.testing.assert_array_equal(a, e, err_msg=f"block {i}")


def heavy_stream(model, count):
    """A processor configured for heavy blocks, and `count` such blocks."""
    config = qel_sdk.ProcessorConfig(48000, HEAVY_BLOCK)
    return config, qel_sdk.ProcessorAsync(model, config), blocks(count, HEAVY_BLOCK)


def loop_errors():
    """Collects what the running loop reports to its exception handler (a future resolved
    twice, a failing callback)."""
    errors = []
    asyncio.get_running_loop().set_exception_handler(lambda loop, ctx: errors.append(ctx))
    return errors


# ---- results and order ----


@pytest.mark.asyncio
@pytest.mark.parametrize("view", [lambda a: a[:480], lambda a: a[480:][::-1], lambda a: a[::2]],
                         ids=["contiguous", "reversed", "strided"])
async def test_results_equal_the_synchronous_processor(heavy_model, view):
    config = qel_sdk.ProcessorConfig(48000, 480)
    inputs = [view(x) for x in blocks(10, 960)]
    processor = qel_sdk.ProcessorAsync(heavy_model, config)
    outputs = []
    for x in inputs:
        future = processor.process_async(x)
        assert isinstance(future, asyncio.Future)
        outputs.append(await future)
    assert_blocks_equal(outputs, sync_outputs(heavy_model, config, inputs))


@pytest.mark.asyncio
async def test_initialize_async_then_process(heavy_model):
    config = qel_sdk.ProcessorConfig(48000, 480)
    processor = qel_sdk.ProcessorAsync(heavy_model)
    assert await processor.initialize_async(config) is None
    inputs = blocks(4, 480)
    outputs = [await processor.process_async(x) for x in inputs]
    assert_blocks_equal(outputs, sync_outputs(heavy_model, config, inputs))


@pytest.mark.asyncio
async def test_input_is_copied_when_the_call_returns(identity):
    config = qel_sdk.ProcessorConfig.optimal(identity)
    inputs = blocks(2, 480)
    processor = qel_sdk.ProcessorAsync(identity, config)
    buffer = inputs[0].copy()
    first = processor.process_async(buffer)
    buffer[:] = inputs[1]  # reused before the first call has run
    second = processor.process_async(buffer)
    buffer[:] = 0
    assert_blocks_equal([await first, await second], sync_outputs(identity, config, inputs))


@pytest.mark.asyncio
async def test_pending_calls_of_one_instance_run_in_issue_order(heavy_model):
    config = qel_sdk.ProcessorConfig(48000, 480)
    inputs = blocks(12, 480)
    processor = qel_sdk.ProcessorAsync(heavy_model, config)
    # All submitted before any completes; the lock hands them over in arrival order.
    outputs = await asyncio.gather(*(processor.process_async(x) for x in inputs))
    assert_blocks_equal(outputs, sync_outputs(heavy_model, config, inputs))


@pytest.mark.asyncio
async def test_eight_instances_in_parallel_keep_the_event_loop_responsive(heavy_model):
    config = qel_sdk.ProcessorConfig(48000, HEAVY_BLOCK)
    streams = [blocks(2, HEAVY_BLOCK, seed) for seed in range(8)]
    processors = [qel_sdk.ProcessorAsync(heavy_model, config) for _ in streams]
    expected = [sync_outputs(heavy_model, config, s) for s in streams]
    reference = qel_sdk.Processor(heavy_model, config)
    durations = []
    for x in streams[0]:
        start = time.perf_counter()
        reference.process(x)
        durations.append(time.perf_counter() - start)
    call = statistics.median(durations)

    lags = []
    done = asyncio.Event()

    async def ticker():
        while not done.is_set():
            start = time.perf_counter()
            await asyncio.sleep(0.001)
            lags.append(time.perf_counter() - start - 0.001)

    async def stream(processor, inputs):
        return [await processor.process_async(x) for x in inputs]

    tick = asyncio.create_task(ticker())
    outputs = await asyncio.gather(*(stream(p, s) for p, s in zip(processors, streams)))
    done.set()
    await tick
    for got, want in zip(outputs, expected):
        assert_blocks_equal(got, want)
    # An engine call on the loop's thread would hold the ticker up for a whole call.
    assert len(lags) > 10
    assert max(lags) < call / 2, (max(lags), call)


# ---- failures ----


@pytest.mark.asyncio
async def test_engine_failures_are_raised_when_awaited(identity):
    uninitialised = qel_sdk.ProcessorAsync(identity)
    future = uninitialised.process_async(np.zeros(480, np.float32))
    with pytest.raises(qel_sdk.NotInitializedError,
                       match="^Handle must be initialized before calling this operation.$"):
        await future
    processor = qel_sdk.ProcessorAsync(identity, qel_sdk.ProcessorConfig(48000, 480))
    with pytest.raises(qel_sdk.AudioConfigMismatchError):
        await processor.process_async(np.zeros(479, np.float32))
    with pytest.raises(qel_sdk.AudioConfigUnsupportedError):
        await processor.initialize_async(qel_sdk.ProcessorConfig(0, 0))
    # The failed initialisation leaves the engine unconfigured.
    with pytest.raises(qel_sdk.NotInitializedError):
        await processor.process_async(np.zeros(480, np.float32))


def test_constructor_with_a_configuration_initialises_before_returning(identity):
    with pytest.raises(qel_sdk.AudioConfigUnsupportedError):
        qel_sdk.ProcessorAsync(identity, qel_sdk.ProcessorConfig(0, 0))
    config = qel_sdk.ProcessorConfig(48000, 960)
    processor = qel_sdk.ProcessorAsync(identity, config=config)
    block = blocks(1, 960)[0]

    async def one():
        return await processor.process_async(block)

    assert_blocks_equal([asyncio.run(one())], sync_outputs(identity, config, [block]))


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "call, error",
    [
        (lambda p: p.process_async([0.0] * 480), TypeError),
        (lambda p: p.process_async(np.zeros(480)), TypeError),
        (lambda p: p.process_async(np.zeros((1, 480), np.float32)), TypeError),
        (lambda p: p.process_async(), TypeError),
        (lambda p: p.initialize_async(None), TypeError),
        (lambda p: p.initialize_async((48000, 480)), TypeError),
    ],
)
async def test_argument_errors_are_raised_at_once(identity, call, error):
    processor = qel_sdk.ProcessorAsync(identity)
    with pytest.raises(error):
        call(processor)


@pytest.mark.parametrize(
    "args, error",
    [
        ((1,), TypeError),
        ((None,), TypeError),
        (("model",), TypeError),
    ],
)
def test_constructor_argument_errors(args, error):
    with pytest.raises(error):
        qel_sdk.ProcessorAsync(*args)


def test_calls_outside_a_running_loop_raise_at_once(identity):
    config = qel_sdk.ProcessorConfig.optimal(identity)
    processor = qel_sdk.ProcessorAsync(identity, config)
    block = blocks(1, 480)[0]
    with pytest.raises(RuntimeError, match="no running event loop"):
        processor.process_async(block)
    with pytest.raises(RuntimeError, match="no running event loop"):
        processor.initialize_async(config)

    # Nothing reached the engine: the stream starts where a fresh processor starts.
    async def one():
        return await processor.process_async(block)

    assert_blocks_equal([asyncio.run(one())], sync_outputs(identity, config, [block]))


# ---- cancellation ----


@pytest.mark.asyncio
async def test_cancelled_while_waiting_for_the_lock_is_withdrawn(heavy_model):
    errors = loop_errors()
    config, processor, (a, b, c) = heavy_stream(heavy_model, 3)
    first = processor.process_async(a)  # holds the lock at once
    withdrawn = processor.process_async(b)
    assert withdrawn.cancel()
    last = processor.process_async(c)
    got = [await first, await last]
    # b never reached the engine.
    assert_blocks_equal(got, sync_outputs(heavy_model, config, [a, c]))
    assert withdrawn.cancelled()
    assert errors == []


@pytest.mark.asyncio
async def test_cancelled_once_queued_still_runs_and_is_dropped(heavy_model):
    errors = loop_errors()
    config, processor, (a, b) = heavy_stream(heavy_model, 2)
    queued = processor.process_async(a)  # the lock is free: queued to the pool at once
    assert queued.cancel()
    with pytest.raises(asyncio.CancelledError):
        await queued
    after = await processor.process_async(b)
    # a was processed: the stream state advanced past it.
    assert_blocks_equal([after], sync_outputs(heavy_model, config, [a, b])[1:])
    await asyncio.sleep(0.01)  # room for a late resolution to show
    assert queued.cancelled()
    assert errors == []


@pytest.mark.asyncio
async def test_cancelled_initialisation_while_waiting_changes_nothing(heavy_model):
    config, processor, (a, b) = heavy_stream(heavy_model, 2)
    first = processor.process_async(a)
    reinit = processor.initialize_async(qel_sdk.ProcessorConfig(48000, 480))
    reinit.cancel()
    # Still configured for the large block: b fits and continues the stream.
    got = [await first, await processor.process_async(b)]
    assert_blocks_equal(got, sync_outputs(heavy_model, config, [a, b]))


# ---- lifetime ----


@pytest.mark.asyncio
async def test_a_running_call_keeps_its_instance_alive(heavy_model):
    config, processor, (a, b) = heavy_stream(heavy_model, 2)
    pending = processor.process_async(a)
    abandoned = processor.process_async(b)
    abandoned.cancel()
    del processor
    gc.collect()
    assert_blocks_equal([await pending], sync_outputs(heavy_model, config, [a]))

    # Cancelled and unreferenced while it runs: the call still ends on a live engine object.
    processor = qel_sdk.ProcessorAsync(heavy_model, config)
    dropped = processor.process_async(a)
    dropped.cancel()
    del processor
    gc.collect()
    check = qel_sdk.ProcessorAsync(heavy_model, config)
    assert_blocks_equal([await check.process_async(a)], sync_outputs(heavy_model, config, [a]))


def test_a_closed_loop_does_not_hold_the_instance(heavy_model):
    config, processor, (a, b) = heavy_stream(heavy_model, 2)

    async def leave_pending():
        processor.process_async(a)  # never awaited; the loop closes while it runs

    asyncio.run(leave_pending())

    async def next_block():
        return await processor.process_async(b)

    assert_blocks_equal([asyncio.run(next_block())],
                        sync_outputs(heavy_model, config, [a, b])[1:])


EXIT_WITH_PENDING_CALLS = """
import asyncio
import numpy as np
import qel_sdk
model = qel_sdk.Model.from_file(MODEL)
config = qel_sdk.ProcessorConfig(48000, 480000)
block = np.ones(480000, np.float32)
async def main():
    processors = [qel_sdk.ProcessorAsync(model, config) for _ in range(8)]
    futures = [p.process_async(block) for p in processors for _ in range(20)]
    await futures[0]
    return processors  # the rest still pending when the interpreter exits
kept = asyncio.run(main())
print("exiting")
"""

AFTER_THE_EXIT_HOOK = """
import asyncio
import numpy as np
import qel_sdk
from qel_sdk import _qel_sdk
model = qel_sdk.Model.from_file(MODEL)
processor = qel_sdk.ProcessorAsync(model, qel_sdk.ProcessorConfig.optimal(model))
_qel_sdk.shutdown_runtime()
async def main():
    try:
        processor.process_async(np.zeros(480, np.float32))
    except RuntimeError as e:
        print(e)
asyncio.run(main())
"""


@pytest.mark.parametrize("code, output", [
    (EXIT_WITH_PENDING_CALLS, "exiting"),
    (AFTER_THE_EXIT_HOOK, "the asynchronous runtime is shut down"),
], ids=["pending-at-exit", "after-exit-hook"])
def test_interpreter_exit(run_python, ten_ms_model, code, output):
    result = run_python(f"MODEL = {str(ten_ms_model)!r}\n" + code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == output
    assert result.stderr == ""


# ---- contexts ----


@pytest.mark.asyncio
async def test_context_works_while_a_call_is_pending(heavy_model):
    config = qel_sdk.ProcessorConfig(48000, HEAVY_BLOCK)
    processor = qel_sdk.ProcessorAsync(heavy_model, config)
    context = processor.get_context()
    assert isinstance(context, qel_sdk.ProcessorContext)
    pending = processor.process_async(blocks(1, HEAVY_BLOCK)[0])
    context.set_parameter(qel_sdk.ProcessorParameter.EnhancementLevel, 0.25)
    assert not pending.done()  # the context did not wait for the call
    assert context.get_parameter(qel_sdk.ProcessorParameter.EnhancementLevel) == 0.25
    await pending
    assert context.get_audio_delay() == qel_sdk.Processor(heavy_model, config).get_context(
    ).get_audio_delay()


@pytest.mark.asyncio
async def test_resolution_runs_in_the_callers_context(identity):
    request = contextvars.ContextVar("request")
    seen = []
    loop = asyncio.get_running_loop()
    original = loop.call_soon_threadsafe

    def recording(callback, *args, context=None):
        seen.append(context.get(request) if context is not None else None)
        return original(callback, *args, context=context)

    loop.call_soon_threadsafe = recording
    processor = qel_sdk.ProcessorAsync(identity, qel_sdk.ProcessorConfig.optimal(identity))

    async def tagged(tag):
        request.set(tag)
        return await processor.process_async(np.zeros(480, np.float32))

    try:
        await asyncio.gather(tagged("a"), tagged("b"))
    finally:
        del loop.call_soon_threadsafe
    assert sorted(seen) == ["a", "b"]


# ---- the processing pool ----

POOL_REPORT = """
import asyncio, glob, json
import numpy as np
import qel_sdk
from qel_sdk import _qel_sdk
before = _qel_sdk._processing_thread_names()
model = qel_sdk.Model.from_file(MODEL)
processor = qel_sdk.ProcessorAsync(model, qel_sdk.ProcessorConfig.optimal(model))
async def main():
    await processor.process_async(np.zeros(480, np.float32))
asyncio.run(main())
os_names = []
for path in glob.glob("/proc/self/task/*/comm"):
    with open(path) as f:
        os_names.append(f.read().strip())
print(json.dumps({"before": before, "names": _qel_sdk._processing_thread_names(),
                  "os_names": os_names}))
"""


@pytest.mark.parametrize(
    "value, threads",
    [("2", 2), ("+3", 3), ("1", 1), (None, os.cpu_count()), ("0", os.cpu_count()),
     ("abc", os.cpu_count()), ("-2", os.cpu_count())],
)
def test_pool_threads_from_the_environment(run_python, ten_ms_model, value, threads):
    code = f"MODEL = {str(ten_ms_model)!r}\n" + POOL_REPORT
    result = run_python(code, env={"QEL_NUM_THREADS": value})
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert report["before"] is None  # built by the first call, not at import
    assert report["names"] == [f"{POOL_PREFIX}{i}" for i in range(threads)]
    assert report["os_names"].count(OS_POOL_NAME) == threads


@pytest.mark.parametrize(
    "value, threads",
    [("4", 4), ("+4", 4), ("4 ", None), ("", None), ("0", None), ("18446744073709551615", 2**64 - 1),
     ("18446744073709551616", None), ("\u0664", None), ("a\0", None), (None, None)],
)
def test_pool_size_parser(value, threads):
    expected = os.cpu_count() if threads is None else threads
    assert _qel_sdk._parse_processing_thread_count(value) == expected


POOL_FAILURE = """
import asyncio, resource
import numpy as np
import qel_sdk
model = qel_sdk.Model.from_file(MODEL)
processor = qel_sdk.ProcessorAsync(model)
config = qel_sdk.ProcessorConfig.optimal(model)
async def main():
    # No address space for the thread stacks asked for.
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    with open("/proc/self/statm") as f:
        size = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (size + (256 << 20), hard))
    try:
        await processor.initialize_async(config)
    except RuntimeError as e:
        print(e)
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
asyncio.run(main())
"""


def test_pool_that_cannot_be_built_fails_the_call(run_python, ten_ms_model):
    code = f"MODEL = {str(ten_ms_model)!r}\n" + POOL_FAILURE
    result = run_python(code, env={"QEL_NUM_THREADS": "4096"})
    assert result.returncode == 0, result.stderr
    assert "failed to build qel thread pool" in result.stdout


# ---- the class surface ----


@pytest.mark.parametrize(
    "function, text_signature",
    [
        ("initialize_async", "($self, config)"),
        ("process_async", "($self, audio)"),
        ("get_context", "($self)"),
    ],
)
def test_text_signatures(function, text_signature):
    assert getattr(qel_sdk.ProcessorAsync, function).__text_signature__ == text_signature


def test_class_docstring():
    doc = qel_sdk.ProcessorAsync.__doc__
    assert "without" in doc and "blocking the event loop" in doc and "QEL_NUM_THREADS" in doc
    assert qel_sdk.ProcessorAsync.__module__ == "qel_sdk"


# ---- VadAsync ----


@pytest.fixture
def vad_model(write_model):
    return qel_sdk.Model.from_file(
        write_model(qelmodel.random_model("vad", "dfn_vad", rng=1), "vad.qelmodel"))


@pytest.mark.asyncio
async def test_vad_async_predictions_equal_the_synchronous_detector(vad_model):
    config = qel_sdk.ProcessorConfig.optimal(vad_model)
    inputs = blocks(20, config.block_size)
    detector = qel_sdk.VadAsync(vad_model, config)
    reference = qel_sdk.Vad(vad_model, config)
    context, reference_context = detector.get_context(), reference.get_context()
    assert isinstance(context, qel_sdk.VadContext)
    for x in inputs:
        kept = x.copy()
        assert await detector.process_async(x) is None
        reference.process(x)
        np.testing.assert_array_equal(x, kept)  # only read
        assert context.raw_vad_probability() == reference_context.raw_vad_probability()
        assert context.is_speech_detected() == reference_context.is_speech_detected()
    # Submitted together, the blocks still reach the detector in issue order.
    more = blocks(20, config.block_size, seed=1)
    assert await asyncio.gather(*(detector.process_async(x) for x in more)) == [None] * 20
    for x in more:
        reference.process(x)
    assert context.raw_vad_probability() == reference_context.raw_vad_probability()


@pytest.mark.asyncio
async def test_vad_async_failures(vad_model, identity):
    with pytest.raises(qel_sdk.ModelTypeUnsupportedError):
        qel_sdk.VadAsync(identity)
    detector = qel_sdk.VadAsync(vad_model)
    block = np.zeros(qel_sdk.ProcessorConfig.optimal(vad_model).block_size, np.float32)
    with pytest.raises(qel_sdk.NotInitializedError):
        await detector.process_async(block)
    await detector.initialize_async(qel_sdk.ProcessorConfig.optimal(vad_model))
    with pytest.raises(qel_sdk.AudioConfigMismatchError):
        await detector.process_async(np.zeros(len(block) + 1, np.float32))
    with pytest.raises(TypeError):
        detector.process_async(np.zeros(len(block)))
    assert qel_sdk.VadAsync.__module__ == "qel_sdk"
    assert "unprocessed input" in qel_sdk.VadAsync.__doc__
