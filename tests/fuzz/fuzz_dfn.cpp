// Enhancement models with a DeepFilterNet or FastEnhancer network, from bytes to a running processor: the input
// is a model section (three little-endian bytes give the data-region length, then the section),
// wrapped in a container with correct lengths and checksums. Whatever decodes is bound to a
// processor, which must refuse it cleanly or run a few blocks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/aligned_buffer.h"
#include "processor/realtime_processor.h"
#include "qelmodel/model_storage.h"
#include "section_container.h"

namespace {

// A region of small weights, so that the networks' numbers stay finite.
std::vector<std::uint8_t> small_weights(std::size_t bytes) {
  std::vector<std::uint8_t> region(bytes / 4 * 4);
  for (std::size_t i = 0; i < region.size() / 4; ++i) {
    const float w = static_cast<float>(static_cast<int>(i * 2654435761u % 2001) - 1000) * 1e-4f;
    std::memcpy(region.data() + 4 * i, &w, 4);
  }
  return region;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t region =
      (static_cast<std::size_t>(data[0]) | (data[1] << 8) | (data[2] << 16)) % (1 << 20);
  const std::vector<std::uint8_t> file =
      qel::fuzz::section_container(data + 3, size - 3, small_weights(region));
  if (file.empty()) return 0;
  qel::AlignedBuffer<std::uint8_t> buf(file.size());
  std::memcpy(buf.data(), file.data(), file.size());
  auto storage = qel::model::ModelStorage::from_buffer(buf.data(), file.size());
  if (!storage.ok()) return 0;
  const qel::model::NetworkKind kind = storage.value()->model().network().kind();
  if (kind != qel::model::NetworkKind::Dfn && kind != qel::model::NetworkKind::FastEnhancer) {
    return 0;
  }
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
    for (std::size_t i = 0; i < block.size(); ++i)
      block[i] = 0.1f * static_cast<float>((i * 7 + call) % 13);
    (void)p.process(block.data(), block.size());
  }
  return 0;
}
