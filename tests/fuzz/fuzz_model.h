// The input form of the fuzzers that run networks: three little-endian bytes give the length of
// a data region of small weights, then a model section. Wrapped in a valid container and loaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/aligned_buffer.h"
#include "qelmodel/model_storage.h"
#include "section_container.h"

namespace qel::fuzz {

// A region of small weights, so that the networks' numbers stay finite.
inline std::vector<std::uint8_t> small_weights(std::size_t bytes) {
  std::vector<std::uint8_t> region(bytes / 4 * 4);
  for (std::size_t i = 0; i < region.size() / 4; ++i) {
    const float w = static_cast<float>(static_cast<int>(i * 2654435761u % 2001) - 1000) * 1e-4f;
    std::memcpy(region.data() + 4 * i, &w, 4);
  }
  return region;
}

// The loaded model, or null when the input does not decode. `buffer` keeps the bytes alive.
inline std::shared_ptr<const model::ModelStorage> load_input(const std::uint8_t* data,
                                                             std::size_t size,
                                                             AlignedBuffer<std::uint8_t>& buffer) {
  if (size < 3) return nullptr;
  const std::size_t region =
      (static_cast<std::size_t>(data[0]) | (data[1] << 8) | (data[2] << 16)) % (1 << 20);
  const std::vector<std::uint8_t> file =
      section_container(data + 3, size - 3, small_weights(region));
  if (file.empty()) return nullptr;
  buffer.reset(file.size());
  std::memcpy(buffer.data(), file.data(), file.size());
  auto storage = model::ModelStorage::from_buffer(buffer.data(), file.size());
  if (!storage.ok()) return nullptr;
  return storage.value();
}

}  // namespace qel::fuzz
