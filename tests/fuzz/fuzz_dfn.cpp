// Enhancement and detector models with a DeepFilterNet-family or FastEnhancer network, from bytes
// to a running processor or runner: the input is a model section (three little-endian bytes give
// the data-region length, then the section), wrapped in a container with correct lengths and
// checksums. Whatever decodes is bound, and must be refused cleanly or run a few frames.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_model.h"
#include "model_runner/runtime_model.h"
#include "processor/realtime_processor.h"

namespace {

// Binds a detector model and streams a few spectra through its runner.
void run_detector(std::shared_ptr<const qel::model::ModelStorage> storage) {
  const std::size_t bins = storage->model().metadata().stft().fft_size / 2 + 1;
  qel::EngineResult<qel::runner::RuntimeModel> bound = qel::make_err(qel::FailureKind::Internal);
  try {
    bound = qel::runner::RuntimeModel::from_model(std::move(storage));
  } catch (...) {
    return;
  }
  if (!bound.ok() || bound->vad() == nullptr) return;
  std::vector<qel::runner::Complex> spectrum(bins);
  for (int call = 0; call < 4; ++call) {
    for (std::size_t f = 0; f < bins; ++f) {
      spectrum[f] = {0.1f * static_cast<float>((f * 7 + call) % 13), -0.05f * (call + 1)};
    }
    (void)bound->vad()->process(spectrum);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel::AlignedBuffer<std::uint8_t> buf;
  const auto storage = qel::fuzz::load_input(data, size, buf);
  if (storage == nullptr) return 0;
  const qel::model::NetworkKind kind = storage->model().network().kind();
  if (kind == qel::model::NetworkKind::DfnVad) {
    run_detector(storage);
    return 0;
  }
  if (kind != qel::model::NetworkKind::Dfn && kind != qel::model::NetworkKind::FastEnhancer) {
    return 0;
  }
  // As at the C boundary, an exception from creation (a size no allocator grants) is a refusal.
  qel::EngineResult<std::unique_ptr<qel::engine::RealtimeProcessor>> processor =
      qel::make_err(qel::FailureKind::Internal);
  try {
    processor = qel::engine::RealtimeProcessor::create(storage, {});
  } catch (...) {
    return 0;
  }
  if (!processor.ok()) return 0;
  qel::engine::RealtimeProcessor& p = *processor.value();
  const auto& stft = storage->model().metadata().stft();
  if (!p.initialize(stft.sample_rate, stft.hop_size, false).ok()) return 0;
  // A target-speaker processor runs only with a voiceprint; its length is bounded by the
  // fusion weights the model carries.
  if (const std::size_t n = p.voiceprint_length(); n > 0) {
    std::vector<float> voiceprint(n, 0.25f);
    if (!p.set_voiceprint(voiceprint.data(), n).ok()) __builtin_trap();
  }
  std::vector<float> block(stft.hop_size);
  for (int call = 0; call < 4; ++call) {
    for (std::size_t i = 0; i < block.size(); ++i)
      block[i] = 0.1f * static_cast<float>((i * 7 + call) % 13);
    (void)p.process(block.data(), block.size());
  }
  return 0;
}
