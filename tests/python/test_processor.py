"""Processor and ProcessorContext against the engine: configuration, processing, delay,
parameters, borrowing and the one-copy rule."""

import gc
import threading
import time
import tracemalloc
import warnings

import numpy as np
import pytest

import qel_sdk
import qelmodel
from qel_sdk import Processor, ProcessorConfig, ProcessorParameter

# Part of the wheel's smoke run (scripts/test_wheel.sh).
pytestmark = pytest.mark.smoke

NOT_INITIALIZED = "Handle must be initialized before calling this operation."
OUT_OF_RANGE = (
    "Parameter value is outside the acceptable range. Check documentation for valid values."
)
VOICE_GAIN_WARNING = "ProcessorParameter.VoiceGain is deprecated and has no effect"
ALIAS_WARNING = "parameter() is deprecated, use get_parameter() instead"

# Models with no look-ahead, whose identity network passes the band it covers unchanged.
IDENTITY_MODELS = {
    "enhancement-48k": lambda: qelmodel.enhancement_identity_model(48000, 960, 480),
    "identity-kind": lambda: qelmodel.identity_model(),
}
# Any model for the bypass path, which is a pure delay whatever the network does.
BYPASS_MODELS = {
    **IDENTITY_MODELS,
    "lookahead-2": lambda: qelmodel.enhancement_identity_model(48000, 960, 480,
                                                               lookahead_frames=2),
    "enhancement-16k": lambda: qelmodel.enhancement_identity_model(16000, 320, 160),
}
# (sample_rate, block_size or None for the optimal one, variable_block_size)
CONFIGS = [
    (48000, None, False),
    (48000, 256, False),
    (44100, None, False),
    (16000, None, False),
    (8000, None, False),
    (48000, None, True),
]
CONFIG_IDS = ["48k", "48k-block256", "44k1", "16k", "8k", "48k-variable"]


def load(write_model, make):
    return qel_sdk.Model.from_file(write_model(make()))


@pytest.fixture
def model(ten_ms_model):
    return qel_sdk.Model.from_file(ten_ms_model)


@pytest.fixture
def processor(model):
    return Processor(model, ProcessorConfig(48000, 480))


def noise(count, seed=0, scale=0.3):
    return (np.random.default_rng(seed).standard_normal(count) * scale).astype(np.float32)


def block_sizes(config, count, seed=1):
    """Per-call lengths that cover `count` samples: full blocks, or for a variable block
    size a random mix of lengths up to the block size."""
    if not config.variable_block_size:
        return [config.block_size] * (count // config.block_size)
    rng = np.random.default_rng(seed)
    sizes, total = [], 0
    while total < count:
        size = int(min(rng.integers(1, config.block_size + 1), count - total))
        sizes.append(size)
        total += size
    return sizes


def unaligned(audio):
    """A copy of `audio` whose data starts one byte off float alignment."""
    raw = np.zeros(audio.nbytes + 1, np.uint8)
    out = raw[1:].view(np.float32)
    out[:] = audio
    assert out.ctypes.data % 4 != 0
    return out


def run(processor, audio, sizes):
    out, start = [], 0
    for size in sizes:
        out.append(processor.process(audio[start:start + size]))
        start += size
    return np.concatenate(out), audio[:start]


# ---- construction and initialisation ----


@pytest.mark.parametrize(
    "config",
    [(0, 0), (7999, 80), (192001, 1920), (48000, 0), (2**32 - 1, 480)],
    ids=["zeros", "rate-low", "rate-high", "block-zero", "rate-max"],
)
def test_unsupported_configuration(model, config):
    cfg = ProcessorConfig(*config)  # accepted as a value
    with pytest.raises(qel_sdk.AudioConfigUnsupportedError) as info:
        Processor(model, cfg)
    assert info.value.message == (
        "Audio configuration (sample_rate, block_size) is not supported by the model"
    )
    processor = Processor(model)
    with pytest.raises(qel_sdk.AudioConfigUnsupportedError):
        processor.initialize(cfg)
    with pytest.raises(qel_sdk.NotInitializedError):
        processor.process(np.zeros(480, np.float32))


@pytest.mark.parametrize("config", [(8000, 80), (192000, 1920), (48000, 1), (48000, 100000)])
def test_supported_edges(model, config):
    processor = Processor(model, ProcessorConfig(*config))
    assert len(processor.process(np.zeros(config[1], np.float32))) == config[1]


def test_process_before_initialize_raises_without_touching_the_engine(model):
    processor = Processor(model)
    audio = noise(480)
    with pytest.raises(qel_sdk.NotInitializedError) as info:
        processor.process(audio)
    assert info.value.message == NOT_INITIALIZED and str(info.value) == NOT_INITIALIZED
    processor.initialize(ProcessorConfig(48000, 480))
    assert len(processor.process(audio)) == 480


def test_failed_reinitialise_leaves_the_engine_uninitialised(processor):
    processor.process(noise(480))
    with pytest.raises(qel_sdk.AudioConfigUnsupportedError):
        processor.initialize(ProcessorConfig(48000, 0))
    # The module saw an earlier success, so the engine itself refuses now.
    with pytest.raises(qel_sdk.NotInitializedError) as info:
        processor.process(noise(480))
    assert info.value.message == NOT_INITIALIZED
    processor.initialize(ProcessorConfig(48000, 480))
    processor.process(noise(480))


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda: qelmodel.random_model("vad", "dfn_vad", rng=1), qel_sdk.ModelTypeUnsupportedError),
        (lambda: qelmodel.random_model("analysis", "observability_unet", rng=2),
         qel_sdk.ModelTypeUnsupportedError),
    ],
    ids=["vad", "analysis"],
)
def test_other_model_kinds_are_refused(write_model, make, error):
    other = load(write_model, make)
    with pytest.raises(error) as info:
        Processor(other)
    assert info.value.message == "The model type is not supported by the requested API."


@pytest.mark.parametrize(
    "kwargs, name",
    [
        ({"model": None}, "model"),
        ({"model": "model.qelmodel"}, "model"),
        ({"config": (48000, 480)}, "config"),
        ({"config": 48000}, "config"),
        ({"otel_config": True}, "otel_config"),
        ({"otel_config": ProcessorConfig(48000, 480)}, "otel_config"),
    ],
)
def test_constructor_argument_types(model, kwargs, name):
    with pytest.raises(TypeError, match=f"'{name}'"):
        Processor(**{"model": model, **kwargs})


def test_constructor_takes_keywords(model):
    processor = Processor(model=model, config=ProcessorConfig(48000, 480), otel_config=None)
    assert len(processor.process(noise(480))) == 480
    with pytest.raises(TypeError):
        Processor(model, None, None, None)


def test_initialize_argument_type(processor):
    with pytest.raises(TypeError, match="'config'"):
        processor.initialize((48000, 480))
    with pytest.raises(TypeError, match="'config'"):
        processor.initialize(None)


def test_processor_keeps_working_after_the_model_is_deleted(ten_ms_model):
    model = qel_sdk.Model.from_file(ten_ms_model)
    processor = Processor(model, ProcessorConfig.optimal(model))
    del model
    gc.collect()
    audio = noise(480 * 20)
    out, _ = run(processor, audio, [480] * 20)
    np.testing.assert_allclose(out[480:], audio[:-480], atol=1e-5)


# ---- processing ----


@pytest.mark.parametrize("config", CONFIGS, ids=CONFIG_IDS)
@pytest.mark.parametrize("kind", BYPASS_MODELS)
def test_bypass_is_the_input_delayed_by_the_reported_delay(write_model, kind, config):
    model = load(write_model, BYPASS_MODELS[kind])
    cfg = ProcessorConfig.optimal(model, config[0], config[1], config[2])
    processor = Processor(model, cfg)
    context = processor.get_context()
    context.set_parameter(ProcessorParameter.Bypass, 1.0)
    delay = context.get_audio_delay()
    audio = noise(cfg.block_size * 40 + 3 * delay)
    out, fed = run(processor, audio, block_sizes(cfg, len(audio)))
    assert np.array_equal(out[:delay], np.zeros(delay, np.float32))
    assert np.array_equal(out[delay:], fed[:len(fed) - delay])


@pytest.mark.parametrize("config", CONFIGS, ids=CONFIG_IDS)
@pytest.mark.parametrize("kind", IDENTITY_MODELS)
def test_identity_network_at_full_level_is_the_delayed_input(write_model, kind, config):
    model = load(write_model, IDENTITY_MODELS[kind])
    cfg = ProcessorConfig.optimal(model, config[0], config[1], config[2])
    processor = Processor(model, cfg)
    context = processor.get_context()
    context.set_parameter(ProcessorParameter.EnhancementLevel, 1.0)
    delay = context.get_audio_delay()
    audio = noise(cfg.block_size * 40 + 3 * delay)
    out, fed = run(processor, audio, block_sizes(cfg, len(audio)))
    np.testing.assert_allclose(out[:delay], 0.0, atol=1e-5)
    np.testing.assert_allclose(out[delay:], fed[:len(fed) - delay], atol=1e-5)


def test_process_returns_a_new_array_and_leaves_the_input_alone(processor):
    audio = noise(480)
    before = audio.copy()
    out = processor.process(audio)
    assert type(out) is np.ndarray and out.dtype == np.float32 and out.shape == (480,)
    assert out.flags.owndata and out.base is None and out.flags.writeable
    assert out.flags.c_contiguous
    assert not np.shares_memory(out, audio)
    assert np.array_equal(audio, before)


@pytest.mark.parametrize(
    "view",
    [
        lambda a: a[::-1],
        lambda a: a[::2],
        lambda a: a[::-3],
        lambda a: a.reshape(2, -1)[:, 7],
        lambda a: np.frombuffer(a.tobytes(), np.float32),  # read-only
        lambda a: unaligned(a),
    ],
    ids=["reversed", "every-second", "reversed-third", "column", "read-only", "unaligned"],
)
def test_any_stride_is_processed_in_logical_order(write_model, view):
    model = qel_sdk.Model.from_file(write_model(qelmodel.enhancement_identity_model()))
    source = noise(4800 * 3)
    audio = view(source)
    count = len(audio)
    config = ProcessorConfig(48000, count)
    before = source.copy(), audio.copy()
    got = Processor(model, config).process(audio)
    expected = Processor(model, config).process(np.ascontiguousarray(audio))
    assert np.array_equal(got, expected)
    # The caller's array is never written.
    assert np.array_equal(source, before[0]) and np.array_equal(audio, before[1])


@pytest.mark.parametrize(
    "audio",
    [
        [0.0] * 480,
        np.zeros(480, np.float64),
        np.zeros(480, np.int16),
        np.zeros(480, ">f4"),
        np.zeros((1, 480), np.float32),
        np.zeros((480, 1), np.float32),
        np.float32(0.0),
        None,
    ],
    ids=["list", "float64", "int16", "big-endian", "row", "column", "scalar", "none"],
)
def test_audio_must_be_one_dimensional_float32(processor, audio):
    with pytest.raises(TypeError, match="'audio'"):
        processor.process(audio)
    assert len(processor.process(np.zeros(480, np.float32))) == 480


@pytest.mark.parametrize("count", [0, 479, 481, 960])
def test_fixed_block_size_refuses_other_lengths(processor, count):
    with pytest.raises(qel_sdk.AudioConfigMismatchError) as info:
        processor.process(np.ones(count, np.float32))
    assert info.value.message == (
        "Audio block configuration differs from the one provided during initialization"
    )


def test_variable_block_size_accepts_shorter_calls_only(model):
    processor = Processor(model, ProcessorConfig(48000, 480, True))
    for count in (1, 100, 480):
        assert len(processor.process(noise(count))) == count
    with pytest.raises(qel_sdk.AudioConfigMismatchError):
        processor.process(noise(481))


def test_reinitialise_with_another_configuration(processor):
    context = processor.get_context()
    assert context.get_audio_delay() == 480
    processor.initialize(ProcessorConfig(48000, 256))
    assert context.get_audio_delay() > 480
    assert len(processor.process(noise(256))) == 256
    with pytest.raises(qel_sdk.AudioConfigMismatchError):
        processor.process(noise(480))


def test_process_copies_the_input_once(model):
    count = 1 << 20
    processor = Processor(model, ProcessorConfig(48000, count))
    source = noise(2 * count)
    for audio in (source[:count], source[::2]):
        processor.process(audio)  # warm up
        tracemalloc.start()
        try:
            tracemalloc.reset_peak()
            base = tracemalloc.get_traced_memory()[0]
            out = processor.process(audio)
            current, peak = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
        # One audio-sized buffer (the result) and nothing else of that size, also when the
        # input is strided.
        assert current - base >= audio.nbytes
        assert peak - base < audio.nbytes + audio.nbytes // 4
        assert out.flags.owndata and not np.shares_memory(out, source)


# ---- borrowing while processing ----


def test_second_thread_is_refused_while_processing(model):
    count = 1 << 21
    processor = Processor(model, ProcessorConfig(48000, count))
    context = processor.get_context()
    audio = noise(count)
    stop = threading.Event()
    inside = threading.Event()
    errors = []

    def audio_thread():
        while not stop.is_set():
            inside.set()
            try:
                processor.process(audio)
            except RuntimeError:  # the main thread held the borrow for a moment
                pass
            except Exception as e:  # pragma: no cover - reported below
                errors.append(e)

    seen = {}
    attempts = {
        "process": lambda: processor.process(np.zeros(480, np.float32)),
        "initialize": lambda: processor.initialize(ProcessorConfig(48000, count)),
        "get_context": processor.get_context,
    }
    worker = threading.Thread(target=audio_thread)
    worker.start()
    try:
        assert inside.wait(10)
        deadline = time.monotonic() + 30
        while len(seen) < len(attempts) and time.monotonic() < deadline:
            for name, attempt in attempts.items():
                if name in seen:
                    continue
                try:
                    attempt()
                except RuntimeError as e:
                    seen[name] = str(e)
                except qel_sdk.AudioConfigMismatchError:
                    pass  # got the borrow between two calls of the audio thread
            # Context methods never borrow the processor.
            context.set_parameter(ProcessorParameter.EnhancementLevel, 0.5)
            assert context.get_parameter(ProcessorParameter.EnhancementLevel) == 0.5
            context.get_audio_delay()
            time.sleep(0.001)
    finally:
        stop.set()
        worker.join()
    assert not errors
    assert seen == {
        "process": "Already borrowed",
        "initialize": "Already borrowed",
        "get_context": "Already mutably borrowed",
    }


def test_processors_run_concurrently_on_threads(model):
    processors = [Processor(model, ProcessorConfig(48000, 480)) for _ in range(4)]
    audio = noise(480 * 50)
    results = [None] * len(processors)

    def work(i):
        results[i], _ = run(processors[i], audio, [480] * 50)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(processors))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        np.testing.assert_allclose(r[480:], audio[:-480], atol=1e-5)


# ---- context ----


def test_delay_before_and_after_initialise(model):
    processor = Processor(model)
    early = processor.get_context()
    assert early.get_audio_delay() == 480  # base delay at the native rate, optimal block
    processor.initialize(ProcessorConfig(48000, 256))
    late = processor.get_context()
    assert early.get_audio_delay() == late.get_audio_delay() > 480
    processor.initialize(ProcessorConfig(16000, 160))
    assert early.get_audio_delay() == 160


def test_contexts_share_state_and_outlive_the_processor(processor):
    first, second = processor.get_context(), processor.get_context()
    first.set_parameter(ProcessorParameter.EnhancementLevel, 0.25)
    assert second.get_parameter(ProcessorParameter.EnhancementLevel) == 0.25
    delay = first.get_audio_delay()
    del processor
    gc.collect()
    assert second.get_audio_delay() == delay
    second.set_parameter(ProcessorParameter.Bypass, 1.0)
    assert first.get_parameter(ProcessorParameter.Bypass) == 1.0
    first.reset()


@pytest.mark.parametrize(
    "parameter, value, read_back",
    [
        (ProcessorParameter.EnhancementLevel, 0.0, 0.0),
        (ProcessorParameter.EnhancementLevel, 0.3, np.float32(0.3)),
        (ProcessorParameter.EnhancementLevel, 1, 1.0),
        (ProcessorParameter.EnhancementLevel, np.float64(0.5), 0.5),
        # Narrowed to 32 bits before the range check.
        (ProcessorParameter.EnhancementLevel, 1.00000001, 1.0),
        (ProcessorParameter.Bypass, 0.5, 1.0),
        (ProcessorParameter.Bypass, 1e-30, 1.0),
        (ProcessorParameter.Bypass, 0.0, 0.0),
        (ProcessorParameter.Bypass, True, 1.0),
    ],
)
def test_set_and_get_parameter(processor, parameter, value, read_back):
    context = processor.get_context()
    context.set_parameter(parameter, value)
    got = context.get_parameter(parameter)
    assert type(got) is float and got == float(read_back)


@pytest.mark.parametrize("parameter", [ProcessorParameter.EnhancementLevel,
                                       ProcessorParameter.Bypass])
@pytest.mark.parametrize("value", [1.5, -0.1, float("nan"), float("inf"), 1e40])
def test_out_of_range_value_keeps_the_previous_one(processor, parameter, value):
    context = processor.get_context()
    context.set_parameter(parameter, 0.0)
    with pytest.raises(qel_sdk.ParameterOutOfRangeError) as info:
        context.set_parameter(parameter, value)
    assert info.value.message == OUT_OF_RANGE
    assert context.get_parameter(parameter) == 0.0


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda c: c.set_parameter(1, 0.5), "parameter"),
        (lambda c: c.set_parameter(True, 0.5), "parameter"),
        (lambda c: c.get_parameter(0), "parameter"),
        (lambda c: c.parameter(1), "parameter"),
        (lambda c: c.get_parameter("Bypass"), "parameter"),
        (lambda c: c.set_parameter(ProcessorParameter.Bypass, "0.5"), "value"),
        (lambda c: c.set_parameter(ProcessorParameter.Bypass, None), "value"),
        (lambda c: c.set_parameter(ProcessorParameter.VoiceGain, "1.0"), "value"),
    ],
    ids=["int", "bool", "get-int", "alias-int", "str", "value-str", "value-none",
         "voice-gain-str"],
)
def test_parameter_argument_types(processor, call, name):
    context = processor.get_context()
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a refused call warns about nothing
        with pytest.raises(TypeError, match=f"'{name}'"):
            call(context)


def test_voice_gain_reads_one_with_one_warning(processor):
    context = processor.get_context()
    with pytest.warns(DeprecationWarning) as record:
        assert context.get_parameter(ProcessorParameter.VoiceGain) == 1.0
    assert [str(w.message) for w in record] == [VOICE_GAIN_WARNING]
    assert record[0].filename == __file__  # attributed to the caller


def test_voice_gain_set_warns_and_changes_nothing(processor):
    context = processor.get_context()
    context.set_parameter(ProcessorParameter.EnhancementLevel, 0.4)
    before = [context.get_parameter(p) for p in (ProcessorParameter.Bypass,
                                                 ProcessorParameter.EnhancementLevel)]
    for value in (3.0, 0.0, 100.0, float("nan")):  # not range-checked: nothing is set
        with pytest.warns(DeprecationWarning) as record:
            assert context.set_parameter(ProcessorParameter.VoiceGain, value) is None
        assert [str(w.message) for w in record] == [VOICE_GAIN_WARNING]
    after = [context.get_parameter(p) for p in (ProcessorParameter.Bypass,
                                                ProcessorParameter.EnhancementLevel)]
    assert after == before
    with pytest.warns(DeprecationWarning):
        assert context.get_parameter(ProcessorParameter.VoiceGain) == 1.0


@pytest.mark.parametrize(
    "parameter, expected_warnings",
    [
        (ProcessorParameter.EnhancementLevel, [ALIAS_WARNING]),
        (ProcessorParameter.Bypass, [ALIAS_WARNING]),
        (ProcessorParameter.VoiceGain, [ALIAS_WARNING, VOICE_GAIN_WARNING]),
    ],
)
def test_deprecated_parameter_alias(processor, parameter, expected_warnings):
    context = processor.get_context()
    context.set_parameter(ProcessorParameter.EnhancementLevel, 0.75)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = context.get_parameter(parameter)
    with pytest.warns(DeprecationWarning) as record:
        assert context.parameter(parameter) == expected
    assert [str(w.message) for w in record] == expected_warnings


@pytest.mark.parametrize(
    "call",
    [
        lambda c: c.get_parameter(ProcessorParameter.VoiceGain),
        lambda c: c.set_parameter(ProcessorParameter.VoiceGain, 2.0),
        lambda c: c.parameter(ProcessorParameter.EnhancementLevel),
    ],
    ids=["get", "set", "alias"],
)
def test_warnings_as_errors_propagate(processor, call):
    context = processor.get_context()
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning):
            call(context)


def test_reset_clears_the_buffered_audio(processor):
    context = processor.get_context()
    context.set_parameter(ProcessorParameter.Bypass, 1.0)
    ones = np.ones(480, np.float32)
    processor.process(ones)  # now buffered in the delay
    context.reset()
    assert np.array_equal(processor.process(np.zeros(480, np.float32)), np.zeros(480))
    # Without a reset the buffered block comes out.
    processor.process(ones)
    assert np.array_equal(processor.process(np.zeros(480, np.float32)), ones)


def test_enhancement_level_default_comes_from_the_engine(write_model):
    model = load(write_model, lambda: qelmodel.enhancement_identity_model(
        default_enhancement_level=0.25))
    context = Processor(model).get_context()
    assert context.get_parameter(ProcessorParameter.EnhancementLevel) == 0.25
    assert context.get_parameter(ProcessorParameter.Bypass) == 0.0

