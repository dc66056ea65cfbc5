// Writes small model containers for tests: varints, header and body checksums, padding.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qel::test {

class ByteWriter {
 public:
  ByteWriter& varint(std::uint64_t v) {
    if (v < 251) {
      bytes_.push_back(static_cast<std::uint8_t>(v));
    } else if (v <= 0xFFFF) {
      bytes_.push_back(251);
      le(v, 2);
    } else if (v <= 0xFFFFFFFFull) {
      bytes_.push_back(252);
      le(v, 4);
    } else {
      bytes_.push_back(253);
      le(v, 8);
    }
    return *this;
  }
  ByteWriter& u8(std::uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  ByteWriter& le(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  ByteWriter& f32(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return le(bits, 4);
  }
  ByteWriter& str(const std::string& s) {
    varint(s.size());
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  ByteWriter& raw(const std::vector<std::uint8_t>& b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

inline std::uint32_t crc32_of(const std::uint8_t* p, std::size_t n) {
  return static_cast<std::uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), p, static_cast<uInt>(n)));
}

// A whole container around an encoded Model section and a tensor data region.
inline std::vector<std::uint8_t> build_container(const std::vector<std::uint8_t>& section,
                                                 const std::vector<std::uint8_t>& data = {},
                                                 std::uint32_t version = 6) {
  // The header length is needed for the padding; the header does not depend on the
  // padding except through the body length and checksum, so settle it iteratively.
  std::size_t header_len = 0;
  for (;;) {
    ByteWriter body;
    body.le(section.size(), 4).raw(section);
    std::size_t used = 6 + header_len + section.size();
    std::size_t pad = used % 64 == 0 ? 0 : 64 - used % 64;
    for (std::size_t i = 0; i < pad; ++i) body.u8(0);
    body.raw(data);
    const auto& b = body.bytes();

    ByteWriter header;
    header.raw({0x5B, 0x7E, 0x2D, 0x91, 0xE4})
        .varint(version)
        .varint(b.size())
        .varint(crc32_of(b.data(), b.size()));
    header.varint(crc32_of(header.bytes().data(), header.bytes().size()));
    if (header.bytes().size() != header_len) {
      header_len = header.bytes().size();
      continue;
    }
    ByteWriter file;
    file.le(header_len, 2).raw(header.bytes()).raw(b);
    return file.bytes();
  }
}

struct Stft {
  std::uint32_t sample_rate = 16000;
  std::uint64_t fft_size = 320;
  std::uint64_t window_size = 320;
  std::uint64_t hop_size = 160;
};

// Model record prefix: id and the three arena sizes.
inline ByteWriter model_prefix(const std::string& id) {
  ByteWriter w;
  w.str(id).varint(0).varint(0).varint(0);
  return w;
}

// Identity network with Identity metadata.
inline std::vector<std::uint8_t> identity_section(const std::string& id = "identity") {
  ByteWriter w = model_prefix(id);
  w.varint(1);  // network: Identity
  w.varint(4);  // metadata: Identity
  return w.bytes();
}

// Identity network with Enhancement metadata framed by `stft`; all optional fields absent.
inline std::vector<std::uint8_t> enhancement_section(const std::string& id, const Stft& stft) {
  ByteWriter w = model_prefix(id);
  w.varint(1);  // network: Identity
  w.varint(0);  // metadata: Enhancement
  w.varint(stft.sample_rate).varint(stft.fft_size).varint(stft.window_size);
  w.varint(0).varint(0);  // Hann, periodic
  w.varint(stft.hop_size);
  w.varint(0);                // lookahead_frames
  w.u8(0).u8(0).u8(0).u8(0);  // four absent options
  return w.bytes();
}

}  // namespace qel::test
