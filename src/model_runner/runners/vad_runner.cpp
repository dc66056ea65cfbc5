/*
 * Wraps a bound DfnVad as a detector: construction checks the storage, process forwards each
 * spectrum to the binding, and reset clears the signal history.
 */
#include "model_runner/runners/vad_runner.h"

#include <algorithm>

#include "common/failure.h"
#include "lattix/custom_layers/dfn_vad/dfn_vad.h"
#include "model_runner/runners/dfn_vad_binding.h"

namespace qel::runner {

VadRunner::VadRunner(std::shared_ptr<const model::ModelStorage> model,
                     std::unique_ptr<ModelStorage> storage)
    : BoundRunner(std::move(model), std::move(storage)) {
  // The kind and the held object are tested separately, because reset fetches the object with
  // std::get, which throws on another type.
  QEL_CHECK(model_ != nullptr && storage_ != nullptr &&
                storage_->network_kind() == model::NetworkKind::DfnVad &&
                std::holds_alternative<lattix::DfnVad>(storage_->network()),
            "VadRunner new was created with a DfnVad model");
}

VadOutput VadRunner::process(std::span<const Complex> spectrum) {
  return process_dfn_vad(*storage_, spectrum);
}

void VadRunner::reset() {
  const std::span<float> buffer = storage_->runner_buffer();
  // The buffer feeds the next pass, so it is cleared along with the network's own state.
  std::fill(buffer.begin(), buffer.end(), 0.0f);
  std::get<lattix::DfnVad>(storage_->network()).reset();
}

}  // namespace qel::runner
