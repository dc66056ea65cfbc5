// Wraps arbitrary bytes as the model section of a container with correct lengths and checksums,
// so that the fuzzer spends its time in the section decoder instead of failing the checksums.
// The first two input bytes choose the size of the data region the tensor references point into.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/aligned_buffer.h"
#include "qelmodel/model.h"
#include "section_container.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t region = (static_cast<std::size_t>(data[0]) | (data[1] << 8)) % 4096;
  const std::uint8_t* section = data + 2;
  const std::size_t s = size - 2;

  std::vector<std::uint8_t> region_bytes(region);
  for (std::size_t i = 0; i < region; ++i) region_bytes[i] = static_cast<std::uint8_t>(i * 37);
  const std::vector<std::uint8_t> file = qel::fuzz::section_container(section, s, region_bytes);
  if (!file.empty()) {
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
  }
  return 0;
}
