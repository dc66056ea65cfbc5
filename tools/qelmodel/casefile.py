"""Oracle case files: named integer lists, strided float tensors and strings.

    magic b"QELCASE1", u32 count, then per entry: u32 name length, name, u8 type, payload
    type 0: u32 n, n x i64          type 2: u32 n, n bytes (UTF-8)
    type 1: u32 ndim, u64 dims[ndim], i64 strides[ndim], u64 n, n x f32 (the storage)
"""

from __future__ import annotations

import os
import struct
from typing import Any

import numpy as np

from .tensors import Tensor

MAGIC = b"QELCASE1"
INTS, TENSOR, STRING = 0, 1, 2


class Ints(list):
    """An integer entry (a plain list or tuple of ints is one too)."""


def _as_tensor(value) -> Tensor:
    if isinstance(value, Tensor):
        return value
    a = np.asarray(value)
    if a.dtype != np.float32:
        a = a.astype(np.float32)
    return Tensor.from_array(a)


def encode_case(entries: dict[str, Any]) -> bytes:
    out = bytearray(MAGIC)
    out += struct.pack("<I", len(entries))
    for name, value in entries.items():
        nb = name.encode("utf-8")
        out += struct.pack("<I", len(nb)) + nb
        if isinstance(value, str):
            data = value.encode("utf-8")
            out += struct.pack("<BI", STRING, len(data)) + data
        elif isinstance(value, (list, tuple)):
            ints = [int(v) for v in value]
            out += struct.pack("<BI", INTS, len(ints)) + struct.pack(f"<{len(ints)}q", *ints)
        else:
            t = _as_tensor(value)
            if any(s < 0 for s in t.strides):
                raise ValueError(f"{name}: negative strides cannot be stored")
            out += struct.pack("<BI", TENSOR, t.ndim)
            out += struct.pack(f"<{t.ndim}Q", *t.dims) + struct.pack(f"<{t.ndim}q", *t.strides)
            out += struct.pack("<Q", t.buffer.size) + t.buffer.astype("<f4").tobytes()
    return bytes(out)


def write_case(path: str | os.PathLike, entries: dict[str, Any]) -> None:
    with open(path, "wb") as f:
        f.write(encode_case(entries))


class CaseTensor:
    """A tensor read back: storage, dims and strides, and its logical value."""

    def __init__(self, storage: np.ndarray, dims: tuple, strides: tuple):
        self.storage, self.dims, self.strides = storage, dims, strides

    @property
    def value(self) -> np.ndarray:
        return np.lib.stride_tricks.as_strided(self.storage, self.dims,
                                               [4 * s for s in self.strides]).copy()


def decode_case(data: bytes) -> dict[str, Any]:
    if data[:8] != MAGIC:
        raise ValueError("not a case file")
    pos = 8
    (count,) = struct.unpack_from("<I", data, pos)
    pos += 4
    entries: dict[str, Any] = {}
    for _ in range(count):
        (n,) = struct.unpack_from("<I", data, pos)
        name = data[pos + 4:pos + 4 + n].decode("utf-8")
        pos += 4 + n
        kind = data[pos]
        pos += 1
        if kind == INTS:
            (n,) = struct.unpack_from("<I", data, pos)
            entries[name] = list(struct.unpack_from(f"<{n}q", data, pos + 4))
            pos += 4 + 8 * n
        elif kind == STRING:
            (n,) = struct.unpack_from("<I", data, pos)
            entries[name] = data[pos + 4:pos + 4 + n].decode("utf-8")
            pos += 4 + n
        elif kind == TENSOR:
            (ndim,) = struct.unpack_from("<I", data, pos)
            pos += 4
            dims = struct.unpack_from(f"<{ndim}Q", data, pos)
            strides = struct.unpack_from(f"<{ndim}q", data, pos + 8 * ndim)
            pos += 16 * ndim
            (n,) = struct.unpack_from("<Q", data, pos)
            storage = np.frombuffer(data, "<f4", n, pos + 8).astype(np.float32)
            pos += 8 + 4 * n
            entries[name] = CaseTensor(storage, tuple(dims), tuple(strides))
        else:
            raise ValueError(f"entry {name!r}: unknown type {kind}")
    if pos != len(data):
        raise ValueError("trailing bytes after the last entry")
    return entries


def read_case(path: str | os.PathLike) -> dict[str, Any]:
    with open(path, "rb") as f:
        return decode_case(f.read())
