"""The engine's model-facts functions used by the tool, called through the C interface."""

import ctypes
import pathlib

import pytest

import qel_sdk
import qelmodel

LIB = ctypes.CDLL(str(pathlib.Path(qel_sdk.__file__).with_name("libqel.so")))
LIB.qel_model_create_from_file.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_char_p]
LIB.qel_model_destroy.argtypes = [ctypes.c_void_p]
for name in ("qel_model_get_kind", "qel_model_get_network_kind"):
    getattr(LIB, name).argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint32)]
    getattr(LIB, name).restype = ctypes.c_uint32
LIB.qel_model_get_arena_sizes.argtypes = [ctypes.c_void_p] + [ctypes.POINTER(ctypes.c_size_t)] * 3
LIB.qel_model_get_arena_sizes.restype = ctypes.c_uint32

NULL_POINTER = 1


@pytest.fixture
def handle(write_model):
    path = write_model(qelmodel.random_model("vad", "dfn_vad", rng=3))
    h = ctypes.c_void_p()
    assert LIB.qel_model_create_from_file(ctypes.byref(h), str(path).encode()) == 0
    yield h
    LIB.qel_model_destroy(h)


def test_facts(handle):
    kind, network = ctypes.c_uint32(99), ctypes.c_uint32(99)
    assert LIB.qel_model_get_kind(handle, ctypes.byref(kind)) == 0
    assert LIB.qel_model_get_network_kind(handle, ctypes.byref(network)) == 0
    assert (kind.value, network.value) == (2, 3)  # Vad, DfnVad
    sizes = [ctypes.c_size_t(7) for _ in range(3)]
    assert LIB.qel_model_get_arena_sizes(handle, *map(ctypes.byref, sizes)) == 0
    assert [s.value for s in sizes] == [1 << 16, 1 << 20, 1 << 20]


@pytest.mark.parametrize("function", ["qel_model_get_kind", "qel_model_get_network_kind"])
def test_null_arguments_leave_output_untouched(handle, function):
    out = ctypes.c_uint32(99)
    assert getattr(LIB, function)(None, ctypes.byref(out)) == NULL_POINTER
    assert getattr(LIB, function)(handle, None) == NULL_POINTER
    assert out.value == 99


@pytest.mark.parametrize("missing", [0, 1, 2, 3])
def test_arena_sizes_null_arguments(handle, missing):
    sizes = [ctypes.c_size_t(7) for _ in range(3)]
    args = [handle] + [ctypes.byref(s) for s in sizes]
    args[missing] = None
    assert LIB.qel_model_get_arena_sizes(*args) == NULL_POINTER
    assert [s.value for s in sizes] == [7, 7, 7]
