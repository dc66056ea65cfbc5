// The speaker-embedding network (TitaNet) bound to the enrollment runner: built from the model's
// records, arenas measured over a full enrollment, and one voiceprint per call.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "model_runner/arena_plan.h"
#include "model_runner/runners/bound_runner.h"
#include "qelmodel/model.h"

namespace qel::runner {

// The runner storage of a TitaNet network with Enrollment metadata, or why the model cannot be
// bound (ModelInvalid with a message: an incomplete network is refused here, never run).
Result<std::unique_ptr<ModelStorage>, PlanFailure> bind_enrollment(const model::Model& model);

// What one enrollment of enrollment_frames frames needs of each arena (for tools).
Result<model::ArenaSizes, PlanFailure> measure_enrollment_arenas(const model::Model& model);

class EnrollmentRunner final : public BoundRunner<EnrollmentModelInterface> {
 public:
  // The storage must hold a TitaNet network; anything else is a broken invariant.
  EnrollmentRunner(std::shared_ptr<const model::ModelStorage> model,
                   std::unique_ptr<ModelStorage> storage);

  // No whole frame, or more than enrollment_frames frames, is a broken invariant (thrown as
  // Fatal before the runner buffer is touched); callers bound the frames first.
  lattix::Tensor process(std::span<const Complex> spectra) override;
  // The network keeps nothing between calls.
  void reset() override {}

  std::size_t bins() const { return bins_; }
  std::size_t enrollment_frames() const { return enrollment_frames_; }
  // Handed over by the metadata; the network does not consult them.
  std::size_t param_b() const { return param_b_; }
  std::size_t param_c() const { return param_c_; }

 private:
  std::size_t bins_ = 0;
  std::size_t enrollment_frames_ = 0;
  std::size_t param_b_ = 0;
  std::size_t param_c_ = 0;
};

}  // namespace qel::runner
