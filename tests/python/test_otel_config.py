"""OtelConfig: value rules, repr, and how processors read it at creation."""

import numpy as np
import pytest

import qel_sdk
from qel_sdk import OtelConfig, Processor, ProcessorConfig

INTERNAL = "Internal error occurred. Contact support."


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((False,), {}, "OtelConfig(enable=false, session_id=None, export_interval_ms=0)"),
        ((True, "abc", 5000), {},
         'OtelConfig(enable=true, session_id=Some("abc"), export_interval_ms=5000)'),
        ((True,), {"export_interval_ms": 2**32 - 1},
         "OtelConfig(enable=true, session_id=None, export_interval_ms=4294967295)"),
        ((False,), {"session_id": ""},
         'OtelConfig(enable=false, session_id=Some(""), export_interval_ms=0)'),
    ],
    ids=["defaults", "all", "max-interval", "empty-id"],
)
def test_values_and_repr(args, kwargs, expected):
    config = OtelConfig(*args, **kwargs)
    assert repr(config) == expected
    assert config.enable is args[0]


def test_defaults():
    config = OtelConfig(False)
    assert config.session_id is None and config.export_interval_ms == 0


# The identifier is printed as a quoted literal with escapes.
@pytest.mark.parametrize(
    "session_id, printed",
    [
        ("abc", '"abc"'),
        ('say "hi"', r'"say \"hi\""'),
        ("back\\slash", r'"back\\slash"'),
        ("a\nb\rc\td", r'"a\nb\rc\td"'),
        ("nul\0", r'"nul\0"'),
        ("\x01\x1b\x7f", r'"\u{1}\u{1b}\u{7f}"'),
        ("c1\x85\x9f", r'"c1\u{85}\u{9f}"'),
        ("é ü 語 🎤 '", "\"é ü 語 🎤 '\""),
        ("\xa0\u00c2", '"\xa0\u00c2"'),
    ],
    ids=["plain", "quote", "backslash", "whitespace", "nul", "controls", "c1-controls",
         "unicode", "latin1-bytes"],
)
def test_repr_escapes_the_identifier(session_id, printed):
    config = OtelConfig(True, session_id)
    assert repr(config) == (
        f"OtelConfig(enable=true, session_id=Some({printed}), export_interval_ms=0)"
    )
    assert config.session_id == session_id


@pytest.mark.parametrize(
    "kwargs, error, name",
    [
        ({"enable": 1}, TypeError, "enable"),
        ({"enable": None}, TypeError, "enable"),
        ({"enable": "true"}, TypeError, "enable"),
        ({"export_interval_ms": -1}, OverflowError, "export_interval_ms"),
        ({"export_interval_ms": 2**32}, OverflowError, "export_interval_ms"),
        ({"export_interval_ms": 1.5}, TypeError, "export_interval_ms"),
        ({"export_interval_ms": None}, TypeError, "export_interval_ms"),
        ({"session_id": 5}, TypeError, "session_id"),
        ({"session_id": b"abc"}, TypeError, "session_id"),
    ],
)
def test_conversion_errors(kwargs, error, name):
    full = {"enable": True, "session_id": "s", "export_interval_ms": 10, **kwargs}
    with pytest.raises(error, match=name):
        OtelConfig(**full)
    config = OtelConfig(True, "s", 10)
    with pytest.raises(error, match=name):
        setattr(config, name, kwargs[name])
    assert repr(config) == 'OtelConfig(enable=true, session_id=Some("s"), export_interval_ms=10)'


def test_constructor_needs_enable():
    with pytest.raises(TypeError):
        OtelConfig()
    with pytest.raises(TypeError):
        OtelConfig(True, None, 0, 1)


@pytest.mark.parametrize(
    "name, value", [("enable", True), ("session_id", "new"), ("session_id", None),
                    ("export_interval_ms", 250)]
)
def test_attributes_are_assignable_but_not_deletable(name, value):
    config = OtelConfig(False, "old", 1)
    setattr(config, name, value)
    assert getattr(config, name) == value
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(config, name)
    assert getattr(config, name) == value


def test_docstrings():
    doc = OtelConfig.__doc__
    for fact in ("Processor", "ProcessorAsync", "Vad", "VadAsync", "QEL_SDK_OTEL_ENABLE"):
        assert fact in doc
    assert "QEL_SDK_OTEL_ENABLE" in OtelConfig.enable.__doc__
    assert "None" in OtelConfig.session_id.__doc__ and "random" in OtelConfig.session_id.__doc__
    assert "60000" in OtelConfig.export_interval_ms.__doc__


@pytest.fixture
def model(ten_ms_model):
    return qel_sdk.Model.from_file(ten_ms_model)


@pytest.mark.parametrize("session_id", ["a\0b", "\0", "trailing\0"])
def test_nul_in_session_id_fails_processor_creation(model, session_id):
    with pytest.raises(qel_sdk.InternalError) as info:
        Processor(model, ProcessorConfig(48000, 480), OtelConfig(True, session_id))
    assert info.value.message == INTERNAL and info.value.args == (INTERNAL,)


@pytest.mark.parametrize(
    "config",
    [OtelConfig(False), OtelConfig(True, "session-1", 1000), OtelConfig(False, "", 2**32 - 1)],
    ids=repr,
)
def test_processor_with_telemetry_settings_processes(model, config):
    processor = Processor(model, ProcessorConfig(48000, 480), otel_config=config)
    audio = np.ones(480, np.float32)
    processor.process(audio)
    np.testing.assert_allclose(processor.process(audio), audio, atol=1e-5)


def test_values_are_read_at_creation_only(model):
    config = OtelConfig(False, "first")
    processors = [Processor(model, otel_config=config) for _ in range(2)]  # reusable
    config.enable = True
    config.session_id = "bad\0id"
    # Existing processors are not affected; a new one reads the new values.
    for processor in processors:
        processor.initialize(ProcessorConfig(48000, 480))
        assert len(processor.process(np.zeros(480, np.float32))) == 480
    with pytest.raises(qel_sdk.InternalError):
        Processor(model, otel_config=config)
    config.session_id = None
    Processor(model, otel_config=config)
