"""Value encoding of the model section: varints, floats, tags, sequences, durations.

Every record field is described by a `Kind` that knows how to write one value. A few
wrapper values (`LongVarint`, `RawOptionTag`, `RawBytes`) let tests place deliberately
unusual or broken bytes at any field without special-casing the records.
"""

from __future__ import annotations

import dataclasses
import enum
import struct
from typing import Any

import numpy as np

VARINT_U16_MARKER = 0xFB
VARINT_U32_MARKER = 0xFC
VARINT_U64_MARKER = 0xFD
VARINT_U128_MARKER = 0xFE  # never accepted by the reader

_MARKER_WIDTH = {VARINT_U16_MARKER: 2, VARINT_U32_MARKER: 4, VARINT_U64_MARKER: 8,
                 VARINT_U128_MARKER: 16}

U64_MAX = (1 << 64) - 1
U32_MAX = (1 << 32) - 1


def shortest_marker(value: int) -> int | None:
    """Marker byte of the shortest form of `value`, or None for the one-byte form."""
    if value < 0:
        raise ValueError(f"varint cannot hold negative value {value}")
    if value < 251:
        return None
    if value <= 0xFFFF:
        return VARINT_U16_MARKER
    if value <= U32_MAX:
        return VARINT_U32_MARKER
    if value <= U64_MAX:
        return VARINT_U64_MARKER
    return VARINT_U128_MARKER


def encode_varint(value: int, marker: int | None = None) -> bytes:
    """Varint of `value`; shortest form unless a (wider) `marker` is forced.

    A forced marker may be wider than needed (a longer-than-necessary form); one too narrow
    for the value is refused, since no byte string could represent it.
    """
    value = int(value)
    if marker is None:
        marker = shortest_marker(value)
        if marker is None:
            return bytes([value])
    width = _MARKER_WIDTH.get(marker)
    if width is None:
        raise ValueError(f"0x{marker:02X} is not a varint marker")
    if value < 0 or value >= (1 << (8 * width)):
        raise ValueError(f"value {value} does not fit marker 0x{marker:02X}")
    return bytes([marker]) + value.to_bytes(width, "little")


def encode_f32(value: float) -> bytes:
    return struct.pack("<f", float(value))


@dataclasses.dataclass(frozen=True)
class LongVarint:
    """An integer written with a chosen marker (0xFB, 0xFC, 0xFD, 0xFE) instead of its shortest
    form. Usable wherever an unsigned integer is expected."""

    value: int
    marker: int = VARINT_U32_MARKER

    def __int__(self) -> int:
        return int(self.value)

    def __index__(self) -> int:
        return int(self.value)


@dataclasses.dataclass(frozen=True)
class RawOptionTag:
    """An option tag byte written as given (e.g. 2, which the reader rejects), optionally
    followed by a value encoded as if it were present."""

    tag: int
    value: Any = None


@dataclasses.dataclass(frozen=True)
class RawBytes:
    """Bytes written verbatim in place of a field's value."""

    data: bytes


@dataclasses.dataclass(frozen=True)
class Duration:
    """Seconds (u64 varint) then nanoseconds (u32 varint), written exactly as held: a nanosecond
    count of 10^9 or more is kept so that the reader's carry can be tested."""

    secs: int = 0
    nanos: int = 0

    @staticmethod
    def from_secs(seconds: float) -> "Duration":
        whole = int(seconds)
        return Duration(whole, int(round((seconds - whole) * 1e9)))

    @staticmethod
    def from_millis(ms: int) -> "Duration":
        return Duration(ms // 1000, (ms % 1000) * 1_000_000)


class Writer:
    """Byte sink for the model section.

    `varint_style` "shortest" writes every integer in its shortest form; "wide" writes every
    integer with the 0xFC marker (0xFD for values beyond 32 bits), a longer-than-necessary but
    valid form for every integer field of the section.
    """

    def __init__(self, data_region=None, varint_style: str = "shortest"):
        if varint_style not in ("shortest", "wide"):
            raise ValueError(f"unknown varint style {varint_style!r}")
        self.buf = bytearray()
        self.data = data_region
        self.varint_style = varint_style

    def tell(self) -> int:
        return len(self.buf)

    def raw(self, data: bytes) -> None:
        self.buf += data

    def varint(self, value: Any) -> None:
        if isinstance(value, RawBytes):
            self.raw(value.data)
            return
        if isinstance(value, LongVarint):
            self.raw(encode_varint(value.value, value.marker))
            return
        if isinstance(value, bool) or not isinstance(value, (int, np.integer, enum.IntEnum)):
            raise TypeError(f"expected an unsigned integer, got {value!r}")
        value = int(value)
        if self.varint_style == "wide":
            marker = VARINT_U32_MARKER if value <= U32_MAX else VARINT_U64_MARKER
            self.raw(encode_varint(value, marker))
        else:
            self.raw(encode_varint(value))

    def f32(self, value: Any) -> None:
        if isinstance(value, RawBytes):
            self.raw(value.data)
            return
        self.raw(encode_f32(value))

    def boolean(self, value: Any) -> None:
        if isinstance(value, RawBytes):
            self.raw(value.data)
            return
        if isinstance(value, bool):
            self.raw(b"\x01" if value else b"\x00")
        elif isinstance(value, int) and 0 <= value <= 255:
            self.raw(bytes([value]))  # other byte values: for rejection tests
        else:
            raise TypeError(f"expected a bool, got {value!r}")

    def string(self, value: Any) -> None:
        if isinstance(value, RawBytes):
            self.raw(value.data)
            return
        data = value.encode("utf-8") if isinstance(value, str) else bytes(value)
        self.varint(len(data))
        self.raw(data)

    def duration(self, value: Any) -> None:
        if isinstance(value, RawBytes):
            self.raw(value.data)
            return
        self.varint(value.secs)
        self.varint(value.nanos)


# --- field kinds -------------------------------------------------------------------------


class Kind:
    def write(self, w: Writer, value: Any) -> None:  # pragma: no cover - interface
        raise NotImplementedError


class _UInt(Kind):
    def __init__(self, name: str):
        self.name = name

    def write(self, w, value):
        w.varint(value)

    def __repr__(self):
        return self.name


U16 = _UInt("u16")
U32 = _UInt("u32")
U64 = _UInt("u64")
USIZE = _UInt("usize")


class _F32(Kind):
    def write(self, w, value):
        w.f32(value)


class _Bool(Kind):
    def write(self, w, value):
        w.boolean(value)


class _String(Kind):
    def write(self, w, value):
        w.string(value)


class _Duration(Kind):
    def write(self, w, value):
        w.duration(value)


class _Tensor(Kind):
    def write(self, w, value):
        if isinstance(value, RawBytes):
            w.raw(value.data)
            return
        from .tensors import write_tensor  # local: tensors builds on this module

        write_tensor(w, value)


class _Record(Kind):
    """A nested record or enumeration value; it encodes itself."""

    def write(self, w, value):
        if isinstance(value, RawBytes):
            w.raw(value.data)
            return
        value.encode(w)


class _EnumIndex(Kind):
    """A field-less enumeration (Activation, UpsampleConv, WindowSymmetry): its index.
    Plain integers are written as given so that out-of-range indices can be produced."""

    def write(self, w, value):
        w.varint(value)


F32 = _F32()
BOOL = _Bool()
STRING = _String()
DURATION = _Duration()
TENSOR = _Tensor()
RECORD = _Record()
ENUM = _EnumIndex()


class Opt(Kind):
    def __init__(self, inner: Kind):
        self.inner = inner

    def write(self, w, value):
        if isinstance(value, RawOptionTag):
            w.raw(bytes([value.tag]))
            if value.value is not None:
                self.inner.write(w, value.value)
            return
        if isinstance(value, RawBytes):
            w.raw(value.data)
            return
        if value is None:
            w.raw(b"\x00")
        else:
            w.raw(b"\x01")
            self.inner.write(w, value)


class Array(Kind):
    """Fixed-size array: exactly n elements, no count. A shorter list of optional elements is
    padded with absent entries, so every array still carries n option tags."""

    def __init__(self, inner: Kind, n: int):
        self.inner = inner
        self.n = n

    def write(self, w, value):
        if isinstance(value, RawBytes):
            w.raw(value.data)
            return
        items = list(value)
        if len(items) > self.n:
            raise ValueError(f"array of {self.n} given {len(items)} elements")
        if len(items) < self.n:
            if not isinstance(self.inner, Opt):
                raise ValueError(f"array of {self.n} given {len(items)} elements")
            items += [None] * (self.n - len(items))
        for item in items:
            self.inner.write(w, item)


class Tuple(Kind):
    def __init__(self, *kinds: Kind):
        self.kinds = kinds

    def write(self, w, value):
        if isinstance(value, RawBytes):
            w.raw(value.data)
            return
        items = tuple(value)
        if len(items) != len(self.kinds):
            raise ValueError(f"tuple of {len(self.kinds)} given {len(items)} elements")
        for kind, item in zip(self.kinds, items):
            kind.write(w, item)


class Seq(Kind):
    def __init__(self, inner: Kind):
        self.inner = inner

    def write(self, w, value):
        if isinstance(value, RawBytes):
            w.raw(value.data)
            return
        items = list(value)
        w.varint(len(items))
        for item in items:
            self.inner.write(w, item)


PAIR = Tuple(USIZE, USIZE)


def fld(kind: Kind, default: Any = dataclasses.MISSING, *, factory: Any = dataclasses.MISSING):
    """A dataclass field carrying its encoding kind."""
    if factory is not dataclasses.MISSING:
        return dataclasses.field(default_factory=factory, metadata={"kind": kind})
    if default is dataclasses.MISSING:
        return dataclasses.field(metadata={"kind": kind})
    return dataclasses.field(default=default, metadata={"kind": kind})


class CountOf(Kind):
    """A count stored in front of a fixed array (never read by the networks). None writes the
    number of present entries of the named array field."""

    def __init__(self, array_field: str):
        self.array_field = array_field

    def write(self, w, value):
        w.varint(value)


class Record:
    """Base of every encoded record: writes its dataclass fields in declaration order."""

    def encode(self, w: Writer) -> None:
        for f in dataclasses.fields(self):
            kind = f.metadata.get("kind")
            if kind is None:
                continue
            value = getattr(self, f.name)
            if isinstance(kind, CountOf) and value is None:
                value = sum(1 for x in getattr(self, kind.array_field) if x is not None)
            if value is None and not isinstance(kind, Opt):
                raise ValueError(f"{type(self).__name__}.{f.name} is required")
            kind.write(w, value)

    def to_section_bytes(self, data_region=None, varint_style: str = "shortest") -> bytes:
        """This record alone, encoded; tensors go to `data_region` (a fresh one if absent)."""
        from .tensors import DataRegion

        w = Writer(data_region if data_region is not None else DataRegion(), varint_style)
        self.encode(w)
        return bytes(w.buf)


class Variant(Record):
    """A variant of an enumeration: its index (u32 varint), then its fields."""

    INDEX: int = -1

    def encode(self, w: Writer) -> None:
        w.varint(self.INDEX)
        super().encode(w)


@dataclasses.dataclass
class RawVariant:
    """An enumeration value with an arbitrary index followed by arbitrary bytes (for indices the
    reader must reject)."""

    index: Any
    payload: bytes = b""

    def encode(self, w: Writer) -> None:
        w.varint(self.index)
        w.raw(self.payload)


def encode_value(kind: Kind, value: Any, data_region=None, varint_style="shortest") -> bytes:
    """One value of the given kind, encoded on its own."""
    from .tensors import DataRegion

    w = Writer(data_region if data_region is not None else DataRegion(), varint_style)
    kind.write(w, value)
    return bytes(w.buf)

