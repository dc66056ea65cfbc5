// Binds the detector network (DfnVad) to the VAD interface.
#pragma once

#include <memory>
#include <span>

#include "model_runner/runners/bound_runner.h"

namespace qel::runner {

class VadRunner final : public BoundRunner<VadModelInterface> {
 public:
  // The storage must hold a DfnVad network; anything else is a broken invariant.
  VadRunner(std::shared_ptr<const model::ModelStorage> model,
            std::unique_ptr<ModelStorage> storage);

  VadOutput process(std::span<const Complex> spectrum) override;
  void reset() override;
};

}  // namespace qel::runner
