// Enhancement models with a DeepFilterNet network, from bytes to a running processor: the input
// is a model section (three little-endian bytes give the data-region length, then the section),
// wrapped in a container with correct lengths and checksums. Whatever decodes is bound to a
// processor, which must refuse it cleanly or run a few blocks.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/aligned_buffer.h"
#include "processor/realtime_processor.h"
#include "qelmodel/model_storage.h"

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

// The container bytes for a section and a data region of the given length (small weights, so
// that the networks' numbers stay finite).
std::vector<std::uint8_t> container(const std::uint8_t* section, std::size_t s, std::size_t region) {
  for (std::size_t h = 16; h < 64; ++h) {
    const std::size_t pad = (64 - (6 + h + 4 + s) % 64) % 64;
    std::vector<std::uint8_t> b;
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(s >> (8 * i)));
    b.insert(b.end(), section, section + s);
    b.resize(b.size() + pad, 0);
    for (std::size_t i = 0; i < region / 4; ++i) {
      const float w = static_cast<float>(static_cast<int>(i * 2654435761u % 2001) - 1000) * 1e-4f;
      std::uint8_t bytes[4];
      std::memcpy(bytes, &w, 4);
      b.insert(b.end(), bytes, bytes + 4);
    }
    std::vector<std::uint8_t> hdr = {0x5B, 0x7E, 0x2D, 0x91, 0xE4};
    put_varint(hdr, 6);
    put_varint(hdr, b.size());
    put_varint(hdr, crc(b.data(), b.size()));
    const std::uint32_t header_crc = crc(hdr.data(), hdr.size());
    put_varint(hdr, header_crc);
    if (hdr.size() > h) continue;
    hdr.resize(h, 0);
    std::vector<std::uint8_t> file = {static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8)};
    file.insert(file.end(), hdr.begin(), hdr.end());
    file.insert(file.end(), b.begin(), b.end());
    return file;
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t region =
      (static_cast<std::size_t>(data[0]) | (data[1] << 8) | (data[2] << 16)) % (1 << 20);
  const std::vector<std::uint8_t> file = container(data + 3, size - 3, region & ~std::size_t{3});
  if (file.empty()) return 0;
  qel::AlignedBuffer<std::uint8_t> buf(file.size());
  std::memcpy(buf.data(), file.data(), file.size());
  auto storage = qel::model::ModelStorage::from_buffer(buf.data(), file.size());
  if (!storage.ok()) return 0;
  if (storage.value()->model().network().kind() != qel::model::NetworkKind::Dfn) return 0;
  // As at the C boundary, an exception from creation (a size no allocator grants) is a refusal.
  qel::EngineResult<std::unique_ptr<qel::engine::RealtimeProcessor>> processor =
      qel::make_err(qel::FailureKind::Internal);
  try {
    processor = qel::engine::RealtimeProcessor::create(storage.value(), {});
  } catch (...) {
    return 0;
  }
  if (!processor.ok()) return 0;
  qel::engine::RealtimeProcessor& p = *processor.value();
  const auto& stft = storage.value()->model().metadata().stft();
  if (!p.initialize(stft.sample_rate, stft.hop_size, false).ok()) return 0;
  std::vector<float> block(stft.hop_size);
  for (int call = 0; call < 4; ++call) {
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.1f * static_cast<float>((i * 7 + call) % 13);
    (void)p.process(block.data(), block.size());
  }
  return 0;
}
