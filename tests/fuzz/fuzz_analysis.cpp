// Analysis models, from bytes to an analysis: inputs as for fuzz_dfn. Whatever decodes with an
// analysis network is made into a collector/analyzer pair, which must refuse it cleanly or
// buffer a few hops and analyse them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_model.h"
#include "processor/collector.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel::AlignedBuffer<std::uint8_t> buf;
  const auto storage = qel::fuzz::load_input(data, size, buf);
  if (storage == nullptr) return 0;
  const qel::model::NetworkKind kind = storage->model().network().kind();
  if (kind != qel::model::NetworkKind::ObservabilityUnet &&
      kind != qel::model::NetworkKind::AudioInsightCrnn) {
    return 0;
  }
  // As at the C boundary, an exception from creation (a size no allocator grants) is a refusal.
  qel::EngineResult<qel::engine::AnalyzerPair> pair = qel::make_err(qel::FailureKind::Internal);
  try {
    pair = qel::engine::AnalyzerPair::create(storage);
  } catch (...) {
    return 0;
  }
  if (!pair.ok()) return 0;
  const auto& stft = storage->model().metadata().stft();
  qel::engine::Collector& collector = *pair.value().collector;
  if (!collector.initialize(stft.sample_rate, stft.hop_size, false).ok()) return 0;
  std::vector<float> block(stft.hop_size);
  for (int call = 0; call < 4; ++call) {
    for (std::size_t i = 0; i < block.size(); ++i)
      block[i] = 0.1f * static_cast<float>((i * 7 + call) % 13);
    (void)collector.buffer(block);
  }
  (void)pair.value().analyzer->analyze();
  return 0;
}
