// Writes model containers for tests: the value encoding, the header with both checksums, the
// section, the padding, the data region and its tensor references.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/aligned_buffer.h"
#include "qelmodel/network.h"

namespace qel::testing {

inline constexpr std::array<std::uint8_t, 5> kMagic{0x5B, 0x7E, 0x2D, 0x91, 0xE4};

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes);

// Appends encoded values; every varint in its shortest form unless a marker is given. Self is
// the concrete writer, so that chained calls keep its own helpers in reach.
template <class Self>
class WriterBase {
 public:
  Self& u8(std::uint8_t v) {
    bytes_.push_back(v);
    return self();
  }
  Self& raw(std::span<const std::uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return self();
  }
  Self& raw(std::initializer_list<std::uint8_t> bytes) {
    return raw(std::span<const std::uint8_t>(bytes.begin(), bytes.size()));
  }
  Self& varint(std::uint64_t v) {
    if (v < 251) return u8(static_cast<std::uint8_t>(v));
    if (v <= 0xFFFF) return varint_with_marker(251, v);
    if (v <= 0xFFFFFFFF) return varint_with_marker(252, v);
    return varint_with_marker(253, v);
  }
  Self& usize(std::uint64_t v) { return varint(v); }
  Self& usizes(std::initializer_list<std::uint64_t> vs) {
    for (auto v : vs) varint(v);
    return self();
  }
  // marker 251, 252 or 253 followed by v in 2, 4 or 8 little-endian bytes.
  Self& varint_with_marker(std::uint8_t marker, std::uint64_t v) {
    const int width = marker == 251 ? 2 : marker == 252 ? 4 : 8;
    u8(marker);
    for (int i = 0; i < width; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
    return self();
  }
  Self& u32_fixed(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
    return self();
  }
  Self& f32(float v) { return u32_fixed(std::bit_cast<std::uint32_t>(v)); }
  Self& boolean(bool v) { return u8(v ? 1 : 0); }
  Self& tag(bool present) { return u8(present ? 1 : 0); }
  Self& str(std::string_view s) {
    varint(s.size());
    for (char c : s) u8(static_cast<std::uint8_t>(c));
    return self();
  }
  Self& duration(std::uint64_t secs, std::uint32_t nanos) { return varint(secs).varint(nanos); }
  // A tensor reference; dims and strides are the four stored entries.
  Self& tensor_ref(std::uint64_t start, std::uint64_t end, std::uint64_t ndim,
                   std::array<std::uint64_t, 4> dims, std::array<std::uint64_t, 4> strides) {
    varint(start).varint(end).varint(ndim);
    for (auto d : dims) varint(d);
    for (auto st : strides) varint(st);
    return self();
  }
  // A one-dimensional contiguous reference over [start, end).
  Self& tensor_ref(std::uint64_t start, std::uint64_t end) {
    const std::uint64_t n = end >= start ? (end - start) / 4 : 0;
    return tensor_ref(start, end, 1, {1, 1, 1, n}, {n, n, n, 1});
  }

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }

 protected:
  Self& self() { return static_cast<Self&>(*this); }
  std::vector<std::uint8_t> bytes_;
};

class ByteWriter : public WriterBase<ByteWriter> {};

// Every member has a default, so that designated initializers may leave any of them out.
struct ContainerSpec {
  std::vector<std::uint8_t> section{};
  std::vector<std::uint8_t> data_region{};
  std::vector<std::uint8_t> header_tail{};  // bytes after the header checksum
  std::uint32_t version = 6;
  std::array<std::uint8_t, 5> magic = kMagic;
  std::uint8_t padding_fill = 0xA5;  // padding contents are not checked
};

// Header length, section length, padding, both checksums: all consistent.
std::vector<std::uint8_t> build_container(const ContainerSpec& spec);
// Offset of the data region inside a container built from spec.
std::size_t data_region_offset(const std::vector<std::uint8_t>& container);

// The Model record: id, the three arena sizes, then the network and metadata bytes as given.
std::vector<std::uint8_t> model_section(std::string_view id, std::uint64_t linear,
                                        std::uint64_t stack, std::uint64_t heap,
                                        const std::vector<std::uint8_t>& network,
                                        const std::vector<std::uint8_t>& metadata);

inline std::vector<std::uint8_t> identity_network() { return {1}; }
inline std::vector<std::uint8_t> identity_metadata() { return {4}; }

// A 64-byte-aligned copy of bytes placed `offset` bytes past an aligned address.
class AlignedCopy {
 public:
  explicit AlignedCopy(std::span<const std::uint8_t> bytes, std::size_t offset = 0);
  std::span<const std::uint8_t> span() const { return {buf_.data() + offset_, size_}; }
  const std::uint8_t* data() const { return buf_.data() + offset_; }
  std::size_t size() const { return size_; }

 private:
  AlignedBuffer<std::uint8_t> buf_;
  std::size_t offset_;
  std::size_t size_;
};

// Writes the bytes to a new temporary file and returns its path; the caller removes it.
std::string write_temp_file(const std::vector<std::uint8_t>& bytes);

// Writes network payloads. With Distinct slots every tensor gets its own 16-byte slot of the
// data region, and slot k holds four floats of value k, so a decoded tensor tells which
// reference it came from; with Shared slots every tensor refers to the first slot.
class PayloadWriter : public WriterBase<PayloadWriter> {
 public:
  static constexpr std::uint64_t kSlotBytes = 16;
  enum class Slots { Distinct, Shared };

  explicit PayloadWriter(Slots slots = Slots::Distinct) : shared_(slots == Slots::Shared) {}

  // A reference to the next slot (or the shared one); returns its index.
  std::size_t tensor();
  PayloadWriter& opt_tensor(bool present);
  PayloadWriter& wb(bool bias = true);
  PayloadWriter& bn();
  PayloadWriter& conv2d_norm_act(bool pointwise = false, bool norm = true, bool bias = true);
  PayloadWriter& gru_layer(bool biases = true);
  // count, then `present` layers followed by absent tags up to 4.
  PayloadWriter& gru(std::size_t present);
  PayloadWriter& grouped_linear(std::size_t present);
  // Input and (when present) output grouped linears of `groups` groups around the GRU.
  PayloadWriter& squeezed_gru(std::size_t layers, bool output, std::size_t groups = 1);
  PayloadWriter& head_config(std::size_t hidden,
                             model::Activation output = model::Activation::Sigmoid);
  // `norm_and_biases`: the two norm tensors and every linear bias present.
  PayloadWriter& attention_pool(std::size_t hidden, bool norm_and_biases = true);

  std::size_t slots() const { return slots_; }
  std::vector<std::uint8_t> data_region() const;

 private:
  bool shared_;
  std::size_t slots_ = 0;
};

}  // namespace qel::testing
