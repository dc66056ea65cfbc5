"""Tensor data region and tensor references.

A weight tensor is stored once in the data region (raw little-endian f32) and referenced from
the section by (start, end, ndim, dims[4], strides[4]): active dimensions right-aligned, leading
dims 1, strides in elements, leading inactive strides equal to the element count.
"""

from __future__ import annotations

import dataclasses
from typing import Sequence

import numpy as np

MAX_DIMS = 4
DEFAULT_ALIGN = 64


def shape4(dims: Sequence[int]) -> list[int]:
    """Active dims right-aligned in four entries, leading entries 1."""
    dims = [int(d) for d in dims]
    if not 1 <= len(dims) <= MAX_DIMS:
        raise ValueError(f"a tensor has 1 to 4 dimensions, not {len(dims)}")
    return [1] * (MAX_DIMS - len(dims)) + dims


def standard_strides(dims: Sequence[int]) -> list[int]:
    """Row-major element strides of the four-entry form of `dims`."""
    d4 = shape4(dims)
    strides = [1] * MAX_DIMS
    for i in range(MAX_DIMS - 2, -1, -1):
        strides[i] = strides[i + 1] * d4[i + 1]
    return strides


def view_strides(dims: Sequence[int], active_strides: Sequence[int]) -> list[int]:
    """Four-entry strides for a view: the active strides right-aligned, the leading inactive
    entries set to the element count."""
    if len(active_strides) != len(dims):
        raise ValueError("one stride per dimension")
    numel = int(np.prod([int(d) for d in dims], dtype=np.int64))
    return [numel] * (MAX_DIMS - len(dims)) + [int(s) for s in active_strides]


@dataclasses.dataclass(eq=False)
class Tensor:
    """A tensor to store: `buffer` (flat float32) goes to the data region as is; the reference
    records `dims` and `strides` (active entries, in elements), so a non-standard view such as a
    transposed matrix is stored as its underlying buffer plus swapped strides."""

    buffer: np.ndarray
    dims: tuple[int, ...]
    strides: tuple[int, ...]
    align: int | None = None  # None: the region's alignment

    def __post_init__(self):
        self.buffer = np.ascontiguousarray(np.asarray(self.buffer, dtype="<f4").reshape(-1))
        self.dims = tuple(int(d) for d in self.dims)
        self.strides = tuple(int(s) for s in self.strides)
        shape4(self.dims)
        if len(self.strides) != len(self.dims):
            raise ValueError("one stride per dimension")

    @property
    def ndim(self) -> int:
        return len(self.dims)

    def dims4(self) -> list[int]:
        return shape4(self.dims)

    def strides4(self) -> list[int]:
        return view_strides(self.dims, self.strides)

    def is_standard(self) -> bool:
        return self.strides4() == standard_strides(self.dims)

    def as_array(self) -> np.ndarray:
        """The logical values, as the reader will see them through dims and strides."""
        return np.lib.stride_tricks.as_strided(
            self.buffer, shape=self.dims, strides=[4 * s for s in self.strides]).copy()

    @staticmethod
    def standard(array) -> "Tensor":
        a = np.ascontiguousarray(np.asarray(array, dtype=np.float32))
        if a.ndim == 0:
            a = a.reshape(1)
        return Tensor(a.reshape(-1), a.shape, standard_strides(a.shape)[MAX_DIMS - a.ndim:])

    @staticmethod
    def from_array(array) -> "Tensor":
        """Any float32 numpy view with non-negative strides. A C-contiguous array is stored in
        standard layout; another view is stored as the span of memory it covers, with its own
        strides (e.g. `w.T` keeps w's buffer and records the swapped strides)."""
        a = np.asarray(array)
        if a.dtype != np.float32:
            a = a.astype(np.float32)
        if a.ndim == 0:
            a = a.reshape(1)
        if not 1 <= a.ndim <= MAX_DIMS:
            raise ValueError(f"a tensor has 1 to 4 dimensions, not {a.ndim}")
        if a.flags.c_contiguous or a.size == 0:
            return Tensor.standard(a)
        if any(s < 0 or s % 4 for s in a.strides):
            raise ValueError("only non-negative whole-element strides can be stored")
        elem = [s // 4 for s in a.strides]
        span = 1 + sum((d - 1) * s for d, s in zip(a.shape, elem))
        flat = np.lib.stride_tricks.as_strided(a, shape=(span,), strides=(4,)).copy()
        return Tensor(flat, a.shape, elem)

    @staticmethod
    def transposed(array, axes: Sequence[int] | None = None) -> "Tensor":
        """Store `array` contiguously but reference it permuted by `axes` (default: the last two
        axes swapped), i.e. a non-standard-stride view of the same buffer."""
        a = np.ascontiguousarray(np.asarray(array, dtype=np.float32))
        if axes is None:
            if a.ndim < 2:
                raise ValueError("transposing needs at least two dimensions")
            axes = list(range(a.ndim - 2)) + [a.ndim - 1, a.ndim - 2]
        base = standard_strides(a.shape)[MAX_DIMS - a.ndim:]
        return Tensor(a.reshape(-1), [a.shape[i] for i in axes], [base[i] for i in axes])


@dataclasses.dataclass(frozen=True)
class RawTensorRef:
    """A reference written verbatim, with no data appended: for references the reader must
    refuse (end past the region, end < start, odd lengths, unaligned starts) and for edge cases
    such as an empty tensor at the region's end."""

    start: int
    end: int
    ndim: int = 1
    dims: tuple[int, ...] = (1, 1, 1, 1)
    strides: tuple[int, ...] = (1, 1, 1, 1)

    @staticmethod
    def for_bytes(start: int, end: int) -> "RawTensorRef":
        """A 1-D reference over [start, end) with matching dims."""
        n = max(0, (end - start) // 4)
        return RawTensorRef(start, end, 1, (1, 1, 1, n), (n, n, n, 1))


@dataclasses.dataclass(frozen=True)
class TensorRef:
    """Where a stored tensor landed."""

    start: int
    end: int
    ndim: int
    dims: tuple[int, ...]
    strides: tuple[int, ...]


class DataRegion:
    """Growing data region. Tensors are placed at offsets that are multiples of `align`
    (64 by default, at least 4); gaps are zero-filled."""

    def __init__(self, align: int = DEFAULT_ALIGN):
        if align < 4 or align % 4:
            raise ValueError("tensor alignment must be a positive multiple of 4")
        self.align = align
        self.buf = bytearray()
        self._placed: dict[int, tuple[Tensor, TensorRef]] = {}
        self.refs: list[TensorRef] = []  # every stored tensor, in storage order
        self.written: list[TensorRef | RawTensorRef] = []  # every reference, in section order

    def __len__(self) -> int:
        return len(self.buf)

    def pad_to(self, align: int) -> None:
        rem = len(self.buf) % align
        if rem:
            self.buf += bytes(align - rem)

    def append_raw(self, data: bytes) -> int:
        """Raw bytes at the current end (no alignment); returns their offset."""
        off = len(self.buf)
        self.buf += data
        return off

    def add(self, tensor: Tensor) -> TensorRef:
        """Store a tensor (once per object: the same Tensor object referenced twice shares its
        data) and return its reference."""
        key = id(tensor)
        if key in self._placed:
            return self._placed[key][1]
        align = tensor.align or self.align
        if align < 4 or align % 4:
            raise ValueError("tensor alignment must be a positive multiple of 4")
        self.pad_to(align)
        start = len(self.buf)
        self.buf += tensor.buffer.astype("<f4").tobytes()
        ref = TensorRef(start, len(self.buf), tensor.ndim, tuple(tensor.dims4()),
                        tuple(tensor.strides4()))
        self._placed[key] = (tensor, ref)
        self.refs.append(ref)
        return ref

    def to_bytes(self) -> bytes:
        return bytes(self.buf)


def as_tensor(value) -> Tensor | RawTensorRef:
    if isinstance(value, (Tensor, RawTensorRef)):
        return value
    return Tensor.from_array(value)


def write_tensor(w, value) -> None:
    """Write a tensor reference, storing the tensor's data first if it is not raw."""
    t = as_tensor(value)
    if isinstance(t, RawTensorRef):
        fields = [t.start, t.end, t.ndim, *t.dims, *t.strides]
        if w.data is not None:
            w.data.written.append(t)
    else:
        if w.data is None:
            raise ValueError("writing a tensor needs a data region")
        ref = w.data.add(t)
        w.data.written.append(ref)
        fields = [ref.start, ref.end, ref.ndim, *ref.dims, *ref.strides]
    if len(fields) != 11:
        raise ValueError("a tensor reference holds start, end, ndim, 4 dims and 4 strides")
    for v in fields:
        w.varint(v)
