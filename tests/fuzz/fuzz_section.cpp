// Wraps arbitrary bytes as the model section of a container with correct lengths and checksums,
// so that the fuzzer spends its time in the section decoder instead of failing the checksums.
// The first two input bytes choose the size of the data region the tensor references point into.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/aligned_buffer.h"
#include "qelmodel/model.h"

namespace {

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  int width = 0;
  if (v < 251) {
    out.push_back(static_cast<std::uint8_t>(v));
    return;
  }
  if (v <= 0xFFFF) {
    out.push_back(251);
    width = 2;
  } else if (v <= 0xFFFFFFFFu) {
    out.push_back(252);
    width = 4;
  } else {
    out.push_back(253);
    width = 8;
  }
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t crc(const std::uint8_t* p, std::size_t n) {
  return static_cast<std::uint32_t>(crc32(0L, p, static_cast<uInt>(n)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t region = (static_cast<std::size_t>(data[0]) | (data[1] << 8)) % 4096;
  const std::uint8_t* section = data + 2;
  const std::size_t s = size - 2;

  // Body: section length, section, padding to a 64-byte file offset, data region.
  std::vector<std::uint8_t> header_fields;  // everything after the magic but the header CRC
  std::vector<std::uint8_t> body;
  for (int i = 0; i < 4; ++i) body.push_back(static_cast<std::uint8_t>(s >> (8 * i)));
  body.insert(body.end(), section, section + s);

  // The header length depends on the varint widths of the body length, so settle it first.
  for (std::size_t h = 16; h < 64; ++h) {
    const std::size_t pad = (64 - (6 + h + s) % 64) % 64;
    const std::size_t body_len = 4 + s + pad + region;
    std::vector<std::uint8_t> b = body;
    b.resize(body_len, 0);
    for (std::size_t i = 0; i < region; ++i) b[4 + s + pad + i] = static_cast<std::uint8_t>(i * 37);
    std::vector<std::uint8_t> hdr = {0x5B, 0x7E, 0x2D, 0x91, 0xE4};
    put_varint(hdr, 6);
    put_varint(hdr, body_len);
    put_varint(hdr, crc(b.data(), b.size()));
    const std::uint32_t header_crc = crc(hdr.data(), hdr.size());
    put_varint(hdr, header_crc);
    if (hdr.size() > h) continue;
    hdr.resize(h, 0);  // header tail, not covered by a checksum

    std::vector<std::uint8_t> file = {static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8)};
    file.insert(file.end(), hdr.begin(), hdr.end());
    file.insert(file.end(), b.begin(), b.end());
    qel::AlignedBuffer<std::uint8_t> buf(file.size());
    std::memcpy(buf.data(), file.data(), file.size());
    auto model = qel::model::Model::from_slice({buf.data(), file.size()});
    if (model.ok()) {
      volatile float sink = 0.0f;
      qel::model::for_each_tensor(model->network(), [&](const qel::lattix::Tensor& t) {
        for (std::size_t i = 0; i < t.len(); ++i) sink = sink + t.data()[i];
      });
      (void)model->metadata().optimal_block_size(48000);
    }
    break;
  }
  return 0;
}
