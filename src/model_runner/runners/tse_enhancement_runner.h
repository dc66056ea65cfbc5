// Binds a DeepFilterNet with speaker conditioning to the target-speaker interface: the
// enhancement runner's frame loop, with the stored voiceprint as the network's speaker vector.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "common/aligned_buffer.h"
#include "model_runner/runners/bound_runner.h"

namespace qel::runner {

class TseEnhancementRunner final : public BoundRunner<TseEnhancementModelInterface> {
 public:
  // The storage must hold a Dfn network; anything else is a broken invariant. The voiceprint
  // slot is allocated here, so storing one later never allocates.
  TseEnhancementRunner(std::shared_ptr<const model::ModelStorage> model,
                       std::unique_ptr<ModelStorage> storage);

  EnhancementOutput process(std::span<Complex> spectrum) override;
  // Keeps the voiceprint: it belongs to the caller's setting, not to the signal state.
  void reset() override;

  // A length other than the model's voiceprint length is refused. A vector of the right length
  // is stored only when the network conditions on speakers and it is shaped (1, S); any other
  // shape succeeds without storing.
  Status<VoiceprintLengthError> set_voiceprint(const lattix::Tensor& voiceprint) override;
  const lattix::Tensor* voiceprint() const override { return stored_ ? &*stored_ : nullptr; }

 private:
  std::optional<std::size_t> expected_len_;  // the metadata's voiceprint length
  std::size_t speaker_size_ = 0;             // 0: the network has no speaker conditioning
  AlignedBuffer<float> slot_;
  std::optional<lattix::Tensor> stored_;
};

}  // namespace qel::runner
