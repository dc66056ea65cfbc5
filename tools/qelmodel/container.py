"""The whole container: header, model section, padding, tensor data region.

    offset 0      u16 header length H (bytes from offset 2)
    offset 2      magic 5B 7E 2D 91 E4
                  version varint, body length varint, body CRC-32 varint,
                  header CRC-32 varint (over magic .. before this field), header tail
    2 + H         u32 section length S (fixed width)
    6 + H         section (the Model record)
    6 + H + S     zero padding up to a multiple of 64
    ...           data region (raw f32), to the end of the file

Every option of `ContainerOptions` exists to produce a container the reader must refuse, or an
unusual but valid one; the defaults give the canonical form.
"""

from __future__ import annotations

import dataclasses
import struct
import zlib
from typing import Any

from .encoding import RECORD, STRING, USIZE, Record, Writer, encode_varint, fld
from .tensors import DataRegion, TensorRef

MAGIC = bytes([0x5B, 0x7E, 0x2D, 0x91, 0xE4])
FORMAT_VERSION = 6
DATA_ALIGN = 64


def crc32(data: bytes) -> int:
    return zlib.crc32(data) & 0xFFFFFFFF


def padding_for(offset: int, align: int = DATA_ALIGN) -> int:
    rem = offset % align
    return 0 if rem == 0 else align - rem


@dataclasses.dataclass
class ContainerOptions:
    """Deviations from the canonical container. Integer header fields accept `LongVarint` or
    `RawBytes` as well as plain integers."""

    version: Any = FORMAT_VERSION
    magic: bytes = MAGIC
    header_tail: bytes = b""  # ignored by the reader, not checksummed
    header_checksum: Any = None  # None: the correct CRC
    body_checksum: Any = None  # None: the correct CRC
    body_length: Any = None  # None: the true body length
    section_length: int | None = None  # None: the true section length
    trailing_section_bytes: bytes = b""  # appended to the section, lengths and CRCs fixed up
    padding_byte: int = 0
    append: bytes = b""  # bytes after the body, nothing fixed up
    varint_style: str = "shortest"  # "wide": every section integer in a longer form
    tensor_align: int = 64


@dataclasses.dataclass
class ContainerLayout:
    """A written container and where its parts are."""

    data: bytes
    header_length: int  # H
    header_checksum_offset: int  # file offset of the header-checksum field
    section_offset: int  # 6 + H
    section_length: int  # S actually written
    padding: int  # P
    data_offset: int  # file offset of the data region
    data_length: int
    tensors: list  # every tensor reference of the section, in order (TensorRef / RawTensorRef)
    header_slack: int = 0  # zero bytes added to the tail to make the header consistent

    @property
    def body_offset(self) -> int:
        return 2 + self.header_length


@dataclasses.dataclass
class Model(Record):
    """The model section: id, arena sizes, network, metadata."""

    id: Any = fld(STRING, "test-model")
    linear_bytes: Any = fld(USIZE, 1 << 16)
    stack_bytes: Any = fld(USIZE, 1 << 20)
    heap_bytes: Any = fld(USIZE, 1 << 20)
    network: Any = fld(RECORD, None)  # a ModelNetwork variant
    metadata: Any = fld(RECORD, None)  # a ModelMetadata variant

    def section(self, options: ContainerOptions | None = None) -> tuple[bytes, DataRegion]:
        options = options or ContainerOptions()
        region = DataRegion(options.tensor_align)
        w = Writer(region, options.varint_style)
        self.encode(w)
        return bytes(w.buf), region

    def layout(self, options: ContainerOptions | None = None, **kw) -> ContainerLayout:
        options = dataclasses.replace(options or ContainerOptions(), **kw)
        section, region = self.section(options)
        return assemble(section + options.trailing_section_bytes, region.to_bytes(), options,
                        list(region.written))

    def to_bytes(self, options: ContainerOptions | None = None, **kw) -> bytes:
        return self.layout(options, **kw).data


def _varint_bytes(value: Any, style: str = "shortest") -> bytes:
    w = Writer(None, style)
    w.varint(value)
    return bytes(w.buf)


def assemble(section: bytes, data_region: bytes, options: ContainerOptions | None = None,
             tensors: list[TensorRef] | None = None) -> ContainerLayout:
    """Frame an encoded section and data region as a container.

    The header length depends on the varint widths of the body length and checksum, which
    depend on the padding, which depends on the header length; the loop finds the header length
    that is consistent with its own contents.
    """
    options = options or ContainerOptions()
    s_written = len(section) if options.section_length is None else options.section_length
    version = _varint_bytes(options.version)
    fixed = len(options.magic) + len(version) + len(options.header_tail)
    first_short = None
    slack = 0
    for h in range(fixed + 3, fixed + 3 + 64):
        pad = padding_for(6 + h + len(section))
        body = (struct.pack("<I", s_written) + section + bytes([options.padding_byte]) * pad
                + data_region)
        b = len(body) if options.body_length is None else options.body_length
        bcrc = crc32(body) if options.body_checksum is None else options.body_checksum
        covered = options.magic + version + _varint_bytes(b) + _varint_bytes(bcrc)
        hcrc = crc32(covered) if options.header_checksum is None else options.header_checksum
        # The reader finds this field by the length of its shortest form.
        hfield = encode_varint(hcrc) if isinstance(hcrc, int) else _varint_bytes(hcrc)
        header = covered + hfield + options.header_tail
        if len(header) == h:
            break
        if len(header) < h and first_short is None:
            first_short = (h, header, body, covered, pad)
    else:
        # No exact fixed point: widen the tail with zero bytes (still ignored by the reader).
        h, header, body, covered, pad = first_short
        slack = h - len(header)
        header = header + bytes(slack)
    data = struct.pack("<H", h) + header + body + options.append
    section_offset = 6 + h
    return ContainerLayout(
        data=data,
        header_length=h,
        header_checksum_offset=2 + len(covered),
        section_offset=section_offset,
        section_length=len(section),
        padding=pad,
        data_offset=section_offset + len(section) + pad,
        data_length=len(data_region),
        tensors=tensors or [],
        header_slack=slack,
    )


def header_tail_for_zero_padding(model: Model, options: ContainerOptions | None = None,
                                 fill: int = 0xA5) -> bytes:
    """A header tail that makes 6 + H + S a multiple of 64, so the container has no padding."""
    options = options or ContainerOptions()
    for n in range(64):
        tail = bytes([fill]) * n
        lay = model.layout(options, header_tail=tail)
        if lay.padding == 0 and lay.header_slack == 0:
            return tail
    raise AssertionError("no header tail gives zero padding")
