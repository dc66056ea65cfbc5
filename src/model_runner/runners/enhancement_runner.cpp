#include "model_runner/runners/enhancement_runner.h"

#include <algorithm>

#include "common/failure.h"

namespace qel::runner {

EnhancementRunner::EnhancementRunner(std::shared_ptr<const model::ModelStorage> model,
                                     std::unique_ptr<ModelStorage> storage)
    : model_(std::move(model)), storage_(std::move(storage)) {
  QEL_CHECK(model_ != nullptr && storage_ != nullptr,
            "EnhancementRunner new was created with valid enhancement model");
  const model::NetworkKind kind = storage_->network_kind();
  QEL_CHECK(kind == model::NetworkKind::Identity || kind == model::NetworkKind::Dfn ||
                kind == model::NetworkKind::FastEnhancer,
            "EnhancementRunner new was created with valid enhancement model");
}

EnhancementOutput EnhancementRunner::process(std::span<Complex> spectrum) {
  (void)spectrum;
  switch (storage_->network_kind()) {
    case model::NetworkKind::Identity:
      return std::optional<float>();
    default:
      // Binding never builds this; reported as the frame's failure, not thrown on the audio path.
      return make_err(FailureKind::Internal);
  }
}

void EnhancementRunner::reset() {
  const std::span<float> buffer = storage_->runner_buffer();
  std::fill(buffer.begin(), buffer.end(), 0.0f);
}

}  // namespace qel::runner
