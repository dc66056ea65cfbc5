// Binds an enhancement network (Dfn, FastEnhancer or Identity) to the enhancement interface.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "model_runner/model_interface.h"
#include "model_runner/model_storage.h"
#include "qelmodel/model_storage.h"

namespace qel::runner {

class EnhancementRunner final : public EnhancementModelInterface {
 public:
  // The storage must hold an enhancement network; anything else is a broken invariant.
  EnhancementRunner(std::shared_ptr<const model::ModelStorage> model,
                    std::unique_ptr<ModelStorage> storage);

  const std::string& id() const override { return model_->model().id(); }
  const model::ModelMetadata& metadata() const override { return model_->model().metadata(); }

  // The identity network returns at once: spectrum untouched, no probability.
  EnhancementOutput process(std::span<Complex> spectrum) override;
  void reset() override;

  const ModelStorage& storage() const { return *storage_; }

 private:
  std::shared_ptr<const model::ModelStorage> model_;
  std::unique_ptr<ModelStorage> storage_;
};

}  // namespace qel::runner
