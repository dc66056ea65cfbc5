/*
 * Feeds spectra to a DeepFilterNet along with a speaker vector that is set separately from the
 * audio. set_voiceprint copies the vector into a slot sized by the constructor, and process passes
 * the stored tensor, or null until one has been stored.
 */
#include "model_runner/runners/tse_enhancement_runner.h"

#include <algorithm>

#include "common/failure.h"
#include "lattix/custom_layers/dfn/deep_filter_net.h"
#include "model_runner/runners/dfn_binding.h"

namespace qel::runner {

TseEnhancementRunner::TseEnhancementRunner(std::shared_ptr<const model::ModelStorage> model,
                                           std::unique_ptr<ModelStorage> storage)
    : BoundRunner(std::move(model), std::move(storage)) {
  QEL_CHECK(model_ != nullptr && storage_ != nullptr &&
                storage_->network_kind() == model::NetworkKind::Dfn,
            "TseEnhancementRunner was created with a Dfn model");
  const auto* net = std::get_if<lattix::DeepFilterNet>(&storage_->network());
  QEL_CHECK(net != nullptr, "TseEnhancementRunner was created with a Dfn model");
  if (const auto* tse = model_->model().metadata().get_if<model::TseEnhancementMetadata>()) {
    expected_len_ = tse->voiceprint_len;
  }
  // Without speaker conditioning the size stays 0, which later makes set_voiceprint accept a
  // vector without storing it.
  if (net->has_film()) speaker_size_ = net->config().speaker_fusion->speaker_size;
  // The minimum of one element keeps the slot from being requested with length zero.
  slot_.reset(std::max<std::size_t>(speaker_size_, 1));
}

EnhancementOutput TseEnhancementRunner::process(std::span<Complex> spectrum) {
  return process_dfn(*storage_, spectrum, voiceprint());
}

void TseEnhancementRunner::reset() {
  const std::span<float> buffer = storage_->runner_buffer();
  std::fill(buffer.begin(), buffer.end(), 0.0f);
  std::get<lattix::DeepFilterNet>(storage_->network()).reset();
}

Status<VoiceprintLengthError> TseEnhancementRunner::set_voiceprint(
    const lattix::Tensor& voiceprint) {
  const lattix::Shape& shape = voiceprint.shape();
  const std::size_t given = shape.numel();
  // Only the element count is compared here. If 192 is expected, a (192, 1) vector passes this
  // test and is then skipped by the shape test, leaving an earlier voiceprint in force.
  if (expected_len_ && given != *expected_len_) {
    return make_err(VoiceprintLengthError{*expected_len_, given});
  }
  if (speaker_size_ == 0 || shape.ndim != 2 || shape.dim(0) != 1 || shape.dim(1) != speaker_size_) {
    return {};
  }
  // Read through the strides: the caller's vector need not be contiguous.
  const std::size_t stride = shape.stride(1);
  // With a stride of 2 the values come from positions 0, 2, 4 and so on, and land side by side in
  // the slot.
  for (std::size_t i = 0; i < speaker_size_; ++i) slot_.data()[i] = voiceprint.data()[i * stride];
  // The tensor points into slot_, so it stays usable after the caller's vector is gone.
  stored_ = lattix::Tensor::borrowed(slot_.data(), speaker_size_,
                                     lattix::Shape::standard({1, speaker_size_}));
  return {};
}

}  // namespace qel::runner
