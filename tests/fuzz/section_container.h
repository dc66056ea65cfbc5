// Wraps a model section and a data region in a container with correct lengths and checksums, so
// that fuzzers spend their time past the checksums.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qel::fuzz {

inline void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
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

inline std::uint32_t crc(const std::uint8_t* p, std::size_t n) {
  return static_cast<std::uint32_t>(crc32(0L, p, static_cast<uInt>(n)));
}

// The file: header length, header (magic, version 6, body length and checksum, header
// checksum), then the body: section length, section, padding to a 64-byte file offset, region.
inline std::vector<std::uint8_t> section_container(const std::uint8_t* section, std::size_t s,
                                                   const std::vector<std::uint8_t>& region) {
  // The header length depends on the varint widths of the body length, so settle it first.
  for (std::size_t h = 16; h < 64; ++h) {
    const std::size_t pad = (64 - (6 + h + s) % 64) % 64;
    std::vector<std::uint8_t> b;
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(s >> (8 * i)));
    b.insert(b.end(), section, section + s);
    b.resize(b.size() + pad, 0);
    b.insert(b.end(), region.begin(), region.end());
    std::vector<std::uint8_t> hdr = {0x5B, 0x7E, 0x2D, 0x91, 0xE4};
    put_varint(hdr, 6);
    put_varint(hdr, b.size());
    put_varint(hdr, crc(b.data(), b.size()));
    const std::uint32_t header_crc = crc(hdr.data(), hdr.size());
    put_varint(hdr, header_crc);
    if (hdr.size() > h) continue;
    hdr.resize(h, 0);  // header tail, not covered by a checksum
    std::vector<std::uint8_t> file = {static_cast<std::uint8_t>(h),
                                      static_cast<std::uint8_t>(h >> 8)};
    file.insert(file.end(), hdr.begin(), hdr.end());
    file.insert(file.end(), b.begin(), b.end());
    return file;
  }
  return {};
}

}  // namespace qel::fuzz
