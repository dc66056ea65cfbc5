"""Argument conversion shared by every class: audio arrays and 32-bit floats."""

import math

import numpy as np
import pytest

from qel_sdk import _qel_sdk

F32_MAX = float(np.finfo(np.float32).max)


def samples(n=64):
    return np.arange(n, dtype=np.float32) * np.float32(0.25) - np.float32(3.0)


@pytest.mark.parametrize(
    "make",
    [
        lambda a: a,
        lambda a: a[::2],
        lambda a: a[::-1],
        lambda a: a[::-3],
        lambda a: a[5:6],
        lambda a: a[:0],
        lambda a: np.asfortranarray(a),
        lambda a: a.reshape(8, 8)[:, 3],  # column of a 2-D array: strided 1-D
    ],
    ids=["contiguous", "step-2", "reversed", "reversed-step-3", "one", "empty", "fortran",
         "column"],
)
def test_audio_of_any_stride_is_read_in_order(make):
    view = make(samples())
    copy = _qel_sdk._copy_audio(view)
    assert copy.dtype == np.float32 and copy.ndim == 1 and copy.flags.c_contiguous
    np.testing.assert_array_equal(copy, view)
    assert not np.shares_memory(copy, view)


def test_read_only_audio_is_accepted():
    a = samples()
    a.setflags(write=False)
    np.testing.assert_array_equal(_qel_sdk._copy_audio(a), a)


def test_unaligned_audio_is_read_correctly():
    raw = np.zeros(4 * 33 + 1, dtype=np.uint8)
    unaligned = raw[1:].view(np.float32)  # address 1 past an aligned buffer
    unaligned[:] = samples(33)
    assert unaligned.ctypes.data % 4 != 0
    np.testing.assert_array_equal(_qel_sdk._copy_audio(unaligned), samples(33))
    np.testing.assert_array_equal(_qel_sdk._copy_audio(unaligned[::-2]), samples(33)[::-2])


def test_audio_subclass_is_accepted():
    class Sub(np.ndarray):
        pass

    a = samples().view(Sub)
    np.testing.assert_array_equal(_qel_sdk._copy_audio(a), samples())


@pytest.mark.parametrize(
    "bad",
    [
        [0.0, 1.0],
        (0.0, 1.0),
        memoryview(np.zeros(4, dtype=np.float32)),
        np.zeros(4, dtype=np.float64),
        np.zeros(4, dtype=np.float16),
        np.zeros(4, dtype=np.int32),
        np.zeros(4, dtype=">f4"),
        np.zeros((1, 4), dtype=np.float32),
        np.zeros((), dtype=np.float32),
        np.float32(1.0),
        None,
    ],
    ids=["list", "tuple", "memoryview", "float64", "float16", "int32", "big-endian", "2-D",
         "0-D", "scalar", "None"],
)
def test_audio_refuses_everything_else(bad):
    with pytest.raises(TypeError, match="'audio'"):
        _qel_sdk._copy_audio(bad)


class Floaty:
    def __float__(self):
        return 2.5


class Indexy:
    def __index__(self):
        return 3


@pytest.mark.parametrize(
    "value, expected",
    [
        (0.1, float(np.float32(0.1))),
        (1, 1.0),
        (True, 1.0),
        (np.float64(0.3), float(np.float32(0.3))),
        (Floaty(), 2.5),
        (Indexy(), 3.0),
        (1e39, math.inf),
        (-1e39, -math.inf),
        (F32_MAX, F32_MAX),
        (F32_MAX * (1 + 2**-25), F32_MAX),  # below the rounding midpoint
        (F32_MAX * (1 + 2**-24), math.inf),  # the midpoint rounds to even: infinity
        (1e-50, 0.0),
        (math.inf, math.inf),
    ],
)
def test_floats_are_narrowed_to_32_bits(value, expected):
    assert _qel_sdk._to_f32(value) == expected


def test_nan_stays_nan():
    assert math.isnan(_qel_sdk._to_f32(math.nan))


@pytest.mark.parametrize("bad", ["1.0", None, [1.0], 1j])
def test_non_floats_raise_type_error(bad):
    with pytest.raises(TypeError, match="'value'"):
        _qel_sdk._to_f32(bad)
