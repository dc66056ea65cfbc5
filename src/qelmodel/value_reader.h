// Reader for the container's value encoding: varints, f32, bools, option tags, enumeration
// indices, strings and durations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qelmodel/error.h"
#include "qelmodel/metadata.h"

namespace qel::model {

static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "usize is decoded as a u64");

// The first failure sticks: afterwards every read yields a zero value and consumes nothing, so
// record decoders read straight through and the caller checks failed() once at the end. No
// read ever allocates from a count before checking it against the bytes that remain.
class ValueReader {
 public:
  explicit ValueReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint8_t read_u8();
  std::uint16_t read_u16() { return static_cast<std::uint16_t>(read_varint(2)); }
  std::uint32_t read_u32() { return static_cast<std::uint32_t>(read_varint(4)); }
  std::uint64_t read_u64() { return read_varint(8); }
  std::size_t read_usize() { return read_varint(8); }
  float read_f32();
  bool read_bool();
  // True when the value follows (tag 1), false when absent (tag 0).
  bool read_option_tag();
  // An enumeration index below `count`; `what` names the enumeration in the error.
  std::uint32_t read_variant_index(std::uint32_t count, std::string_view what);
  std::string read_string();
  Duration read_duration();
  // The next n raw bytes; empty after a failure.
  std::span<const std::uint8_t> read_bytes(std::uint64_t n);

  std::size_t consumed() const { return pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }
  bool failed() const { return error_.has_value(); }
  const Error& error() const { return *error_; }
  // Records a failure unless one is already recorded.
  void fail(Error e);

 private:
  // Reads an unsigned varint whose value must fit in max_bytes bytes (2, 4 or 8).
  std::uint64_t read_varint(unsigned max_bytes);
  bool need(std::uint64_t n);

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  std::optional<Error> error_;
};

// Length of the shortest varint encoding of v.
std::size_t shortest_varint_length(std::uint64_t v);

}  // namespace qel::model
