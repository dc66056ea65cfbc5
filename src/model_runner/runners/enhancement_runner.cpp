/*
 * Runs one spectrum at a time through the enhancement network in the storage, choosing the path by
 * the stored network kind. The constructor admits the same three kinds that process handles. The
 * frame work is done by the binding functions, and reset clears the runner buffer and the
 * network's own state together.
 */
#include "model_runner/runners/enhancement_runner.h"

#include <algorithm>

#include "common/failure.h"
#include "model_runner/runners/dfn_binding.h"
#include "model_runner/runners/fast_enhancer_binding.h"

namespace qel::runner {

EnhancementRunner::EnhancementRunner(std::shared_ptr<const model::ModelStorage> model,
                                     std::unique_ptr<ModelStorage> storage)
    : BoundRunner(std::move(model), std::move(storage)) {
  // The null test has to come first, since the next statement dereferences storage_.
  QEL_CHECK(model_ != nullptr && storage_ != nullptr,
            "EnhancementRunner new was created with valid enhancement model");
  const model::NetworkKind kind = storage_->network_kind();
  QEL_CHECK(kind == model::NetworkKind::Identity || kind == model::NetworkKind::Dfn ||
                kind == model::NetworkKind::FastEnhancer,
            "EnhancementRunner new was created with valid enhancement model");
}

EnhancementOutput EnhancementRunner::process(std::span<Complex> spectrum) {
  switch (storage_->network_kind()) {
    case model::NetworkKind::Identity:
      return std::optional<float>();
    case model::NetworkKind::Dfn:
      // The null argument is the voiceprint, which the target-speaker runner fills with its stored
      // vector.
      return process_dfn(*storage_, spectrum, nullptr);
    case model::NetworkKind::FastEnhancer:
      return process_fast_enhancer(*storage_, spectrum);
    default:
      // Binding never builds this; reported as the frame's failure, not thrown on the audio path.
      return make_err(FailureKind::Internal);
  }
}

void EnhancementRunner::reset() {
  const std::span<float> buffer = storage_->runner_buffer();
  std::fill(buffer.begin(), buffer.end(), 0.0f);
  // The storage holds one network, so at most one of these two resets runs; for Identity only the
  // buffer is cleared.
  if (auto* dfn = std::get_if<lattix::DeepFilterNet>(&storage_->network())) dfn->reset();
  if (auto* fe = std::get_if<lattix::FastEnhancer>(&storage_->network())) fe->reset();
}

}  // namespace qel::runner
