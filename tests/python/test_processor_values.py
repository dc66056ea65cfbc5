"""ProcessorConfig and ProcessorParameter: value rules, reprs, comparisons and signatures."""

import copy
import inspect
import pickle

import pytest

import qel_sdk
import qelmodel
from qel_sdk import Processor, ProcessorConfig, ProcessorContext, ProcessorParameter

U32_MAX = 2**32 - 1
U64_MAX = 2**64 - 1


# ---- ProcessorConfig ----


@pytest.mark.parametrize(
    "args, expected",
    [
        ((48000, 480),
         "ProcessorConfig(sample_rate=48000, block_size=480, variable_block_size=false)"),
        ((16000, 160, True),
         "ProcessorConfig(sample_rate=16000, block_size=160, variable_block_size=true)"),
        ((0, 0), "ProcessorConfig(sample_rate=0, block_size=0, variable_block_size=false)"),
        ((U32_MAX, U64_MAX, False),
         f"ProcessorConfig(sample_rate={U32_MAX}, block_size={U64_MAX}, "
         "variable_block_size=false)"),
    ],
    ids=["optimal-48k", "variable", "zeros", "maxima"],
)
def test_config_stores_values_unvalidated_and_prints_them(args, expected):
    config = ProcessorConfig(*args)
    assert (config.sample_rate, config.block_size) == args[:2]
    assert config.variable_block_size is (args[2] if len(args) > 2 else False)
    assert repr(config) == expected


def test_config_accepts_keywords_and_index_objects():
    import numpy as np

    config = ProcessorConfig(block_size=np.uint16(256), sample_rate=np.int64(8000),
                             variable_block_size=True)
    assert repr(config) == (
        "ProcessorConfig(sample_rate=8000, block_size=256, variable_block_size=true)"
    )
    assert type(config.sample_rate) is int and type(config.block_size) is int


# (attribute, value, exception): the same rule for the constructor and for assignment.
BAD_VALUES = [
    ("sample_rate", -1, OverflowError),
    ("sample_rate", 2**32, OverflowError),
    ("sample_rate", 48000.0, TypeError),
    ("sample_rate", "48000", TypeError),
    ("sample_rate", None, TypeError),
    ("block_size", -1, OverflowError),
    ("block_size", 2**64, OverflowError),
    ("block_size", 480.0, TypeError),
    ("variable_block_size", 1, TypeError),
    ("variable_block_size", None, TypeError),
    ("variable_block_size", "true", TypeError),
]


@pytest.mark.parametrize("attribute, value, error", BAD_VALUES)
def test_config_conversion_errors_name_the_argument(attribute, value, error):
    args = {"sample_rate": 48000, "block_size": 480, "variable_block_size": False}
    with pytest.raises(error, match=attribute):
        ProcessorConfig(**{**args, attribute: value})
    config = ProcessorConfig(**args)
    with pytest.raises(error, match=attribute):
        setattr(config, attribute, value)
    assert getattr(config, attribute) == args[attribute]  # a refused assignment changes nothing


@pytest.mark.parametrize(
    "attribute, value", [("sample_rate", 44100), ("block_size", 441), ("variable_block_size", True)]
)
def test_config_attributes_are_assignable_but_not_deletable(attribute, value):
    config = ProcessorConfig(48000, 480)
    setattr(config, attribute, value)
    assert getattr(config, attribute) == value
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(config, attribute)
    assert getattr(config, attribute) == value


def test_config_requires_rate_and_block_size():
    with pytest.raises(TypeError):
        ProcessorConfig(48000)
    with pytest.raises(TypeError):
        ProcessorConfig(48000, 480, False, 1)


def test_config_attribute_docstrings():
    assert ProcessorConfig.sample_rate.__doc__ == "Sample rate in Hz (8000 - 192000)"
    assert (ProcessorConfig.variable_block_size.__doc__
            == "Allows calls shorter than block_size at the cost of added latency.")
    assert "latency" in ProcessorConfig.block_size.__doc__
    for name in ("Processor.initialize()", "Vad.initialize()", "Collector.initialize()",
                 "ProcessorConfig.optimal()"):
        assert name in ProcessorConfig.__doc__


@pytest.fixture
def model(ten_ms_model):
    return qel_sdk.Model.from_file(ten_ms_model)


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, (48000, 480, False)),
        ({"sample_rate": 44100}, (44100, 441, False)),
        ({"sample_rate": 16000}, (16000, 160, False)),
        ({"block_size": 512}, (48000, 512, False)),
        ({"sample_rate": 16000, "block_size": 100, "variable_block_size": True},
         (16000, 100, True)),
        ({"sample_rate": None, "block_size": None}, (48000, 480, False)),
        # Not validated: the engine refuses it when it is applied.
        ({"sample_rate": 0}, (0, 0, False)),
    ],
    ids=["native", "44k1", "16k", "block", "all", "explicit-none", "zero-rate"],
)
def test_optimal(model, kwargs, expected):
    config = ProcessorConfig.optimal(model, **kwargs)
    assert type(config) is ProcessorConfig
    assert (config.sample_rate, config.block_size, config.variable_block_size) == expected


@pytest.mark.parametrize(
    "args, error",
    [
        ((None,), TypeError),
        (("model.qelmodel",), TypeError),
        (("MODEL", -1), OverflowError),
        (("MODEL", 48000, -1), OverflowError),
        (("MODEL", 48000, 480, 1), TypeError),
    ],
)
def test_optimal_argument_errors(model, args, error):
    args = tuple(model if a == "MODEL" else a for a in args)
    with pytest.raises(error):
        ProcessorConfig.optimal(*args)


# ---- ProcessorParameter ----

MEMBERS = [
    (ProcessorParameter.Bypass, "ProcessorParameter.Bypass", 0),
    (ProcessorParameter.EnhancementLevel, "ProcessorParameter.EnhancementLevel", 1),
    (ProcessorParameter.VoiceGain, "ProcessorParameter.VoiceGain", 2),
]


@pytest.mark.parametrize("member, text, value", MEMBERS, ids=[m[1] for m in MEMBERS])
def test_parameter_members(member, text, value):
    assert repr(member) == text and str(member) == text
    assert int(member) == value and type(int(member)) is int
    assert type(member) is ProcessorParameter
    # Equal to itself and to its int, in either order; unequal to everything else.
    assert member == member and member == value and value == member
    assert not (member != value) and not (value != member)
    assert member != value + 1 and value + 1 != member
    for other, _, other_value in MEMBERS:
        assert (member == other) is (value == other_value)
        assert (member != other) is (value != other_value)
    for unrelated in (str(value), None, [value], object()):
        assert member != unrelated and not (member == unrelated)
    # Hashes like the int it equals, so either finds the other in a dict.
    assert hash(member) == hash(value)
    assert {value: "x"}[member] == "x" and {member: "y"}[value] == "y"
    assert len({member, value}) == 1
    # Members are singletons, also through copies and pickles.
    assert copy.copy(member) is member and copy.deepcopy(member) is member
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(member, protocol)) is member


@pytest.mark.parametrize(
    "compare",
    [
        lambda: ProcessorParameter.Bypass < 1,
        lambda: ProcessorParameter.Bypass <= 0,
        lambda: ProcessorParameter.Bypass > -1,
        lambda: ProcessorParameter.Bypass >= 0,
        lambda: 1 > ProcessorParameter.Bypass,
        lambda: ProcessorParameter.Bypass < ProcessorParameter.EnhancementLevel,
        lambda: sorted([ProcessorParameter.VoiceGain, ProcessorParameter.Bypass]),
    ],
    ids=["lt", "le", "gt", "ge", "reflected", "members", "sorted"],
)
def test_parameter_members_do_not_order(compare):
    with pytest.raises(TypeError):
        compare()


@pytest.mark.parametrize("args", [(), (0,), ("Bypass",)])
def test_parameter_members_cannot_be_constructed(args):
    with pytest.raises(TypeError):
        ProcessorParameter(*args)


def test_parameter_members_cannot_be_replaced():
    with pytest.raises((TypeError, AttributeError)):
        ProcessorParameter.Bypass = 5
    assert int(ProcessorParameter.Bypass) == 0


def test_parameter_docstring_documents_the_members():
    doc = ProcessorParameter.__doc__
    for fact in ("Bypass", "EnhancementLevel", "VoiceGain", "deprecated", "20*log10"):
        assert fact in doc


# ---- signatures and docstrings ----


@pytest.mark.parametrize(
    "target, text_signature",
    [
        (ProcessorConfig, "(sample_rate, block_size, variable_block_size=False)"),
        (ProcessorConfig.optimal,
         "(model, sample_rate=None, block_size=None, variable_block_size=False)"),
        (qel_sdk.OtelConfig, "(enable, session_id=None, export_interval_ms=0)"),
        (Processor, "(model, config=None, otel_config=None)"),
        (Processor.initialize, "($self, config)"),
        (Processor.process, "($self, audio)"),
        (Processor.get_context, "($self)"),
        (ProcessorContext.reset, "($self)"),
        (ProcessorContext.get_parameter, "($self, parameter)"),
        (ProcessorContext.set_parameter, "($self, parameter, value)"),
        (ProcessorContext.parameter, "($self, parameter)"),
        (ProcessorContext.get_audio_delay, "($self)"),
    ],
    ids=lambda v: getattr(v, "__qualname__", v),
)
def test_text_signatures(target, text_signature):
    assert target.__text_signature__ == text_signature
    assert target.__doc__ and not target.__doc__.startswith(target.__name__ + "(")
    # inspect understands it; $self becomes a positional-only self.
    expected = text_signature.replace("$self, ", "self, /, ").replace("($self)", "(self, /)")
    assert str(inspect.signature(target)) == expected


@pytest.mark.parametrize(
    "target, facts",
    [
        (Processor, ["side by side", "swapped", "initialised"]),
        (Processor.initialize, ["allocates memory", "audio thread"]),
        (Processor.process, ["copied once", "released"]),
        (ProcessorContext.reset, ["state and buffers", "configuration is kept", "Real-time safe"]),
        (ProcessorContext.get_parameter, ["any thread", "during processing"]),
        (ProcessorContext.set_parameter, ["any thread", "during processing"]),
        (ProcessorContext.get_audio_delay,
         ["end-to-end", "optimal block size", "delay_samples * 1000 / sample_rate",
          "does not include the delay of a voice activity"]),
    ],
    ids=lambda v: getattr(v, "__qualname__", None),
)
def test_docstrings_carry_the_documented_facts(target, facts):
    for fact in facts:
        assert fact in target.__doc__


def test_context_has_no_public_constructor():
    with pytest.raises(TypeError):
        ProcessorContext()
    # One made by going around the constructor holds no context and is refused, not used.
    bare = ProcessorContext.__new__(ProcessorContext)
    with pytest.raises(TypeError):
        bare.get_audio_delay()
    with pytest.raises(TypeError):
        bare.set_parameter(ProcessorParameter.Bypass, 1.0)

