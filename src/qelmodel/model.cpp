/*
 * Turns a model container held in memory into a Model, or into an Error naming the first check
 * that failed. from_slice walks the bytes front to back: a length-prefixed header, then a body
 * made of a section length, the section, padding and the tensor data region. Lengths are checked
 * before the bytes they describe are read, and both checksums are compared before the section is
 * decoded. The decoders for network and metadata share one reader, so their calls must follow the
 * container's order.
 */
#include "qelmodel/model.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "qelmodel/record_decoder.h"
#include "qelmodel/tensor_decode_context.h"
#include "qelmodel/value_reader.h"

namespace qel::model {
namespace {

constexpr std::array<std::uint8_t, 5> kMagic{0x5B, 0x7E, 0x2D, 0x91, 0xE4};
constexpr std::size_t kHeaderStart = 2;    // the header follows its u16 length
constexpr std::size_t kVersionOffset = 7;  // after the magic
constexpr std::size_t kSectionLengthBytes = 4;

Error end_of_data(std::uint64_t missing) {
  return Error::decode("unexpected end of data (" + std::to_string(missing) + " bytes missing)",
                       missing);
}

Error simple(ErrorKind kind, std::string msg) { return Error{kind, std::move(msg), 0, 0}; }

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) {
  // The inner call with Z_NULL returns the starting value. crc32_z takes a size_t length, so a
  // large body is not cut to 32 bits.
  return static_cast<std::uint32_t>(
      crc32_z(crc32_z(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

std::uint32_t load_u32_le(const std::uint8_t* p) {
  // Assembling the value from bytes gives the same result on any host byte order and needs no
  // alignment of `p`.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

Result<Model, Error> Model::from_slice(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* base = bytes.data();
  const std::size_t n = bytes.size();

  // 1. Alignment comes before anything else.
  if (reinterpret_cast<std::uintptr_t>(base) % kContainerAlignment != 0) {
    Error e = simple(ErrorKind::Unaligned, "model data must be aligned to " +
                                               std::to_string(kContainerAlignment) + " bytes");
    return make_err(std::move(e));
  }

  // 2. Header length.
  if (n < kHeaderStart) return make_err(end_of_data(kHeaderStart - n));
  const std::size_t h = static_cast<std::size_t>(base[0]) | static_cast<std::size_t>(base[1]) << 8;
  // Subtracting from n, already known to be at least 2, avoids an overflow that adding to h could
  // cause. With n = 10 and h = 12, 12 - 8 = 4 bytes are reported missing.
  if (h > n - kHeaderStart) return make_err(end_of_data(h - (n - kHeaderStart)));
  // Guarantees that the magic lies inside the header and that the subspan below starts no later
  // than header_end.
  if (h < kMagic.size()) return make_err(end_of_data(kMagic.size() - h));
  const std::size_t header_end = kHeaderStart + h;

  // 3. Header varints, read within the header only.
  ValueReader header(bytes.subspan(kVersionOffset, header_end - kVersionOffset));
  const std::uint32_t version = header.read_u32();
  const std::uint64_t body_length = header.read_u64();
  const std::uint32_t body_checksum = header.read_u32();
  const std::uint32_t header_checksum = header.read_u32();
  // One check covers the four reads above; a header too short for them is reported before the
  // magic is compared.
  if (header.failed()) return make_err(header.error());

  // 4. Magic, then version (the header checksum is not looked at for other versions).
  if (!std::equal(kMagic.begin(), kMagic.end(), base + kHeaderStart)) {
    return make_err(simple(ErrorKind::BadMagic, "bad model container magic"));
  }
  if (version != kCompatibleModelVersion) {
    Error e = simple(ErrorKind::UnsupportedVersion,
                     "unsupported model format version " + std::to_string(version) +
                         " (supported: " + std::to_string(kCompatibleModelVersion) + ")");
    e.found_version = version;
    return make_err(std::move(e));
  }

  // 5. The header checksum covers everything from the magic up to its own field, whose start
  // is found from the end of the header as the shortest encoding of the value read.
  const std::size_t tail = header.remaining();
  const std::size_t field_len = shortest_varint_length(header_checksum);
  // Keeps field_start at or after kVersionOffset, so the subtraction below cannot wrap.
  if (tail + field_len > header_end - kVersionOffset) {
    return make_err(simple(ErrorKind::Encode, "cannot locate the header checksum field"));
  }
  // With header_end 30, no bytes left over and a 5-byte field, the field starts at 25 and the
  // checksum covers bytes 2 to 24.
  const std::size_t field_start = header_end - tail - field_len;
  if (crc32_of(bytes.subspan(kHeaderStart, field_start - kHeaderStart)) != header_checksum) {
    return make_err(simple(ErrorKind::HeaderChecksum, "model container header checksum mismatch"));
  }

  // 6. Total length.
  if (body_length != n - header_end) {
    return make_err(simple(ErrorKind::LengthMismatch,
                           "model container length " + std::to_string(n) + " does not match " +
                               "its header (body of " + std::to_string(body_length) + " bytes)"));
  }
  const std::size_t b = n - header_end;

  // 7. Section length.
  if (b < kSectionLengthBytes) return make_err(end_of_data(kSectionLengthBytes - b));
  const std::size_t s = load_u32_le(base + header_end);
  // The check above ensures b is at least 4, so this cannot wrap.
  const std::size_t after_length = b - kSectionLengthBytes;
  if (s > after_length) return make_err(end_of_data(s - after_length));

  // 8. Body checksum.
  if (crc32_of(bytes.subspan(header_end, b)) != body_checksum) {
    return make_err(simple(ErrorKind::BodyChecksum, "model container body checksum mismatch"));
  }

  // 9. Padding up to the 64-byte-aligned data region.
  const std::size_t section_start = header_end + kSectionLengthBytes;
  const std::size_t section_end = section_start + s;  // <= n
  // Offsets stand in for addresses because step 1 made the base a multiple of 64. A section ending
  // at 200 leaves 200 % 64 = 8, so 56 bytes of padding put the data region at 256.
  const std::size_t misalign = section_end % kContainerAlignment;
  const std::size_t padding = misalign == 0 ? 0 : kContainerAlignment - misalign;
  const std::size_t after_section = n - section_end;
  if (padding > after_section) return make_err(end_of_data(padding - after_section));
  const auto data_region = bytes.subspan(section_end + padding);

  // 10 to 13. Decode the section against this container's data region; the scope releases the
  // context on every way out.
  TensorDecodeContext::Scope scope(data_region);
  // The reader sees the section only, so a malformed field cannot run on into the padding or the
  // tensor data.
  ValueReader r(bytes.subspan(section_start, s));
  std::string id = r.read_string();
  ArenaSizes sizes;
  sizes.linear_bytes = r.read_usize();
  sizes.stack_bytes = r.read_usize();
  sizes.heap_bytes = r.read_usize();
  ModelNetwork network = read_network(r);
  ModelMetadata metadata = read_metadata(r);
  // Tested once after all the reads, and before anything decoded is used, since read_metadata
  // returns a default object on failure.
  if (r.failed()) return make_err(r.error());
  if (r.consumed() != s) {
    return make_err(Error::decode("Trailing bytes in model container section"));
  }
  // The network's weights still point into `bytes`, so the caller must keep that memory alive and
  // in place as long as the Model.
  return Model(std::move(id), sizes, std::move(network), std::move(metadata));
}

}  // namespace qel::model
