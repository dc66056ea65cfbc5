// Binds an enhancement network (Dfn, FastEnhancer or Identity) to the enhancement interface.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "model_runner/runners/bound_runner.h"

namespace qel::runner {

class EnhancementRunner final : public BoundRunner<EnhancementModelInterface> {
 public:
  // The storage must hold an enhancement network; anything else is a broken invariant.
  EnhancementRunner(std::shared_ptr<const model::ModelStorage> model,
                    std::unique_ptr<ModelStorage> storage);

  // The identity network returns at once: spectrum untouched, no probability.
  EnhancementOutput process(std::span<Complex> spectrum) override;
  void reset() override;
};

}  // namespace qel::runner
