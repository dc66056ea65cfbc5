/*
 * Builds containers and network payloads for tests, byte by byte. A container is a two-byte header
 * length, the header, the section length, the section, padding to a multiple of 64 and the data
 * region. data_region_offset() repeats this arithmetic on finished bytes, so it must change
 * together with build_container(). PayloadWriter counts slots as its methods write tensors, and
 * its data_region() fills that many, so it belongs after the last tensor.
 */
#include "common/container_writer.h"

#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <stdexcept>

namespace qel::testing {

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(
      crc32_z(crc32_z(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

std::vector<std::uint8_t> build_container(const ContainerSpec& spec) {
  const std::size_t s = spec.section.size();
  // The header length fixes the padding, which fixes the body length and checksum written into
  // the header. Grow the header length until the header fits, filling any slack with extra tail
  // bytes (ignored by readers), so that the loop only moves one way and always ends.
  std::size_t h = 5;
  for (int iter = 0; iter < 64; ++iter) {
    // 6 is the two bytes of the header length plus the four of the section length.
    const std::size_t end_of_section = 6 + h + s;
    // With h = 20 and s = 100 the section ends at 126 and needs 2 bytes; an end on a multiple of
    // 64 needs none.
    const std::size_t pad = end_of_section % 64 == 0 ? 0 : 64 - end_of_section % 64;
    ByteWriter body;
    body.u32_fixed(static_cast<std::uint32_t>(s)).raw(spec.section);
    for (std::size_t i = 0; i < pad; ++i) body.u8(spec.padding_fill);
    body.raw(spec.data_region);

    ByteWriter header;
    header.raw(spec.magic).varint(spec.version).varint(body.size()).varint(crc32_of(body.bytes()));
    // Computed before the checksum and the tail are appended, so it covers the magic, version,
    // body size and body checksum only.
    const std::uint32_t header_crc = crc32_of(header.bytes());
    header.varint(header_crc).raw(spec.header_tail);
    // A longer header moves the section and can change the padding, and with it the body size and
    // checksum, so both parts are built again.
    if (header.size() > h) {
      h = header.size();
      continue;
    }
    while (header.size() < h) header.u8(0);
    ByteWriter out;
    out.u8(static_cast<std::uint8_t>(h)).u8(static_cast<std::uint8_t>(h >> 8));
    out.raw(header.bytes()).raw(body.bytes());
    return out.bytes();
  }
  throw std::logic_error("header length did not settle");
}

// Expects a complete container. With h = 20 and s = 100 the section ends at 126 and the result is
// 128.
std::size_t data_region_offset(const std::vector<std::uint8_t>& c) {
  const std::size_t h = c[0] | (static_cast<std::size_t>(c[1]) << 8);
  const std::size_t s = c[2 + h] | (static_cast<std::size_t>(c[3 + h]) << 8) |
                        (static_cast<std::size_t>(c[4 + h]) << 16) |
                        (static_cast<std::size_t>(c[5 + h]) << 24);
  const std::size_t end = 6 + h + s;
  return end % 64 == 0 ? end : end + 64 - end % 64;
}

std::vector<std::uint8_t> model_section(std::string_view id, std::uint64_t linear,
                                        std::uint64_t stack, std::uint64_t heap,
                                        const std::vector<std::uint8_t>& network,
                                        const std::vector<std::uint8_t>& metadata) {
  ByteWriter w;
  w.str(id).varint(linear).varint(stack).varint(heap).raw(network).raw(metadata);
  return w.bytes();
}

AlignedCopy::AlignedCopy(std::span<const std::uint8_t> bytes, std::size_t offset)
    : buf_(bytes.size() + offset + 64), offset_(offset), size_(bytes.size()) {
  // An empty span may have a null data pointer, which memcpy does not accept even for zero bytes.
  if (!bytes.empty()) std::memcpy(buf_.data() + offset_, bytes.data(), bytes.size());
}

std::string write_temp_file(const std::vector<std::uint8_t>& bytes) {
  // mkstemp writes the chosen name over the X characters, so this must be a writable array.
  char path[] = "/tmp/qel_engine_test_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  const auto written = ::write(fd, bytes.data(), bytes.size());
  ::close(fd);
  // Checked after the close so that the descriptor is released before a throw. A partial write
  // counts as a failure too.
  if (written != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("write failed");
  return path;
}

std::size_t PayloadWriter::tensor() {
  // With shared_ set, each tensor refers to slot 0 and only the first one counts it. Otherwise the
  // third tensor gets k = 2 and the bytes from 2 * kSlotBytes to 3 * kSlotBytes.
  const std::size_t k = shared_ ? 0 : slots_;
  if (!shared_ || slots_ == 0) ++slots_;
  tensor_ref(k * kSlotBytes, (k + 1) * kSlotBytes, 1, {1, 1, 1, 4}, {4, 4, 4, 1});
  return k;
}

PayloadWriter& PayloadWriter::opt_tensor(bool present) {
  tag(present);
  if (present) tensor();
  return *this;
}

PayloadWriter& PayloadWriter::wb(bool bias) {
  tensor();
  return opt_tensor(bias);
}

PayloadWriter& PayloadWriter::bn() {
  for (int i = 0; i < 4; ++i) tensor();
  return *this;
}

PayloadWriter& PayloadWriter::conv2d_norm_act(bool pointwise, bool norm, bool bias) {
  wb(bias);
  tag(pointwise);
  if (pointwise) wb(false);
  tag(norm);
  if (norm) bn();
  return *this;
}

PayloadWriter& PayloadWriter::gru_layer(bool biases) {
  tensor();
  tensor();
  opt_tensor(biases);
  return opt_tensor(biases);
}

PayloadWriter& PayloadWriter::gru(std::size_t present) {
  usize(present);
  // Four tags are written whatever the count: for present = 2, two tags are followed by a layer
  // and two stand alone.
  for (std::size_t i = 0; i < 4; ++i) {
    tag(i < present);
    if (i < present) gru_layer();
  }
  return *this;
}

PayloadWriter& PayloadWriter::grouped_linear(std::size_t present) {
  usize(present);
  // Same scheme as in gru(), with eight places.
  for (std::size_t i = 0; i < 8; ++i) {
    tag(i < present);
    if (i < present) wb();
  }
  return *this;
}

PayloadWriter& PayloadWriter::squeezed_gru(std::size_t layers, bool output, std::size_t groups) {
  grouped_linear(groups);
  gru(layers);
  tag(output);
  if (output) grouped_linear(groups);
  return *this;
}

PayloadWriter& PayloadWriter::head_config(std::size_t hidden, model::Activation output) {
  for (std::size_t i = 0; i < 3; ++i) {
    tag(i < hidden);
    // The widths are 16, 32 and 48, so hidden = 2 writes 16 and 32.
    if (i < hidden) varint(16 * (i + 1));
  }
  varint(static_cast<std::uint32_t>(model::Activation::ReLU));  // hidden layers
  varint(static_cast<std::uint32_t>(output));
  f32(1.0f);  // temperature
  return *this;
}

// One flag switches both optional tensors and each bias, so they are present or absent together.
PayloadWriter& PayloadWriter::attention_pool(std::size_t hidden, bool norm_and_biases) {
  opt_tensor(norm_and_biases);
  opt_tensor(norm_and_biases);
  wb(norm_and_biases);
  usize(hidden);
  for (std::size_t i = 0; i < 3; ++i) {
    tag(i < hidden);
    if (i < hidden) wb(norm_and_biases);
  }
  return wb(norm_and_biases);
}

std::vector<std::uint8_t> PayloadWriter::data_region() const {
  ByteWriter w;
  for (std::size_t k = 0; k < slots_; ++k) {
    // Each float holds its slot number, so the values show which slot was read. The four floats
    // must fill kSlotBytes, or the offsets written by tensor() would not match.
    for (int i = 0; i < 4; ++i) w.f32(static_cast<float>(k));
  }
  return w.bytes();
}

}  // namespace qel::testing
