/*
 * Decodes values from a byte span using one cursor, pos_, and one sticky error. Reads check the
 * remaining length through need() before they touch bytes_, and multi-byte numbers are assembled
 * little-endian. The integer readers declared in the header go through read_varint, and strings,
 * durations and variant indices are built on those. A failed read returns zero, false or an empty
 * value, so a result carries meaning only while failed() is false.
 */
#include "qelmodel/value_reader.h"

#include <bit>
#include <utility>

#include "common/utf8.h"

namespace qel::model {
namespace {

constexpr std::uint8_t kMarker16 = 251;
constexpr std::uint8_t kMarker32 = 252;
constexpr std::uint8_t kMarker64 = 253;
constexpr std::uint64_t kNanosPerSec = 1'000'000'000;

}  // namespace

void ValueReader::fail(Error e) {
  if (!error_) error_ = std::move(e);
}

bool ValueReader::need(std::uint64_t n) {
  if (failed()) return false;
  // Compares with remaining() instead of adding n to pos_, because a length taken from the data
  // can be near 2^64 and the sum would wrap.
  if (n > remaining()) {
    fail(Error::decode(
        "unexpected end of data (" + std::to_string(n - remaining()) + " bytes missing)",
        n - remaining()));
    return false;
  }
  return true;
}

std::span<const std::uint8_t> ValueReader::read_bytes(std::uint64_t n) {
  // An empty span is also the normal result for n = 0, so only callers asking for a nonzero count
  // may treat empty as failure.
  if (!need(n)) return {};
  auto out = bytes_.subspan(pos_, static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return out;
}

std::uint8_t ValueReader::read_u8() {
  auto b = read_bytes(1);
  return b.empty() ? 0 : b[0];
}

std::uint64_t ValueReader::read_varint(unsigned max_bytes) {
  if (!need(1)) return 0;
  const std::uint8_t marker = bytes_[pos_];
  if (marker < kMarker16) {
    ++pos_;
    return marker;
  }
  unsigned width = 0;
  switch (marker) {
    case kMarker16:
      width = 2;
      break;
    case kMarker32:
      width = 4;
      break;
    case kMarker64:
      width = 8;
      break;
    default:  // 254 announces a 16-byte value, 255 is unassigned
      fail(Error::decode("invalid varint marker " + std::to_string(marker)));
      return 0;
  }
  // The marker's width decides, not the value: read_u16 rejects marker 252 even if the number
  // would fit. Narrower markers are accepted for wider types.
  if (width > max_bytes) {
    fail(Error::decode("varint marker " + std::to_string(marker) + " too wide for a " +
                       std::to_string(8 * max_bytes) + "-bit integer"));
    return 0;
  }
  ++pos_;
  auto b = read_bytes(width);
  if (b.empty()) return 0;
  std::uint64_t v = 0;
  // The lowest byte comes first: 251, 0x2C, 0x01 gives 0x2C | 0x01 << 8 = 300.
  for (unsigned i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(b[i]) << (8 * i);
  return v;
}

float ValueReader::read_f32() {
  auto b = read_bytes(4);
  if (b.empty()) return 0.0f;
  std::uint32_t bits = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                       static_cast<std::uint32_t>(b[2]) << 16 |
                       static_cast<std::uint32_t>(b[3]) << 24;
  return std::bit_cast<float>(bits);
}

bool ValueReader::read_bool() {
  if (!need(1)) return false;
  const std::uint8_t b = bytes_[pos_];
  if (b > 1) {
    fail(Error::decode("invalid bool value " + std::to_string(b)));
    return false;
  }
  ++pos_;
  return b == 1;
}

bool ValueReader::read_option_tag() {
  if (!need(1)) return false;
  const std::uint8_t b = bytes_[pos_];
  if (b > 1) {
    fail(Error::decode("invalid option tag " + std::to_string(b)));
    return false;
  }
  ++pos_;
  return b == 1;
}

std::uint32_t ValueReader::read_variant_index(std::uint32_t count, std::string_view what) {
  const std::uint32_t index = read_u32();
  if (failed()) return 0;
  if (index >= count) {
    fail(Error::decode("invalid variant index " + std::to_string(index) + " for " +
                       std::string(what)));
    return 0;
  }
  return index;
}

std::string ValueReader::read_string() {
  const std::uint64_t len = read_u64();
  // Checked against the remaining bytes before anything is allocated.
  auto b = read_bytes(len);
  // Tests failed() and not b.empty(), since a string of length zero is valid.
  if (failed()) return {};
  std::string s(reinterpret_cast<const char*>(b.data()), b.size());
  if (!is_valid_utf8(s)) {
    fail(Error::decode("invalid UTF-8 in string"));
    return {};
  }
  return s;
}

Duration ValueReader::read_duration() {
  std::uint64_t secs = read_u64();
  std::uint32_t nanos = read_u32();
  if (failed()) return {};
  // Whole seconds inside nanos move to secs: 2 s with 1,500,000,000 ns becomes 3 s and 500,000,000
  // ns. The overflow test runs before the addition, which could otherwise wrap.
  const std::uint64_t carry = nanos / kNanosPerSec;
  if (secs > UINT64_MAX - carry) {
    fail(Error::decode("invalid duration: seconds overflow"));
    return {};
  }
  return Duration{secs + carry, static_cast<std::uint32_t>(nanos % kNanosPerSec)};
}

std::size_t shortest_varint_length(std::uint64_t v) {
  // One marker byte plus 2, 4 or 8 value bytes, except below 251, where the value is its own
  // marker: 250 takes 1 byte, 251 takes 3.
  if (v < kMarker16) return 1;
  if (v <= UINT16_MAX) return 3;
  if (v <= UINT32_MAX) return 5;
  return 9;
}

}  // namespace qel::model
