// Binds the detector network (DfnVad) to the VAD interface.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "model_runner/model_interface.h"
#include "model_runner/model_storage.h"
#include "qelmodel/model_storage.h"

namespace qel::runner {

class VadRunner final : public VadModelInterface {
 public:
  // The storage must hold a DfnVad network; anything else is a broken invariant.
  VadRunner(std::shared_ptr<const model::ModelStorage> model,
            std::unique_ptr<ModelStorage> storage);

  const std::string& id() const override { return model_->model().id(); }
  const model::ModelMetadata& metadata() const override { return model_->model().metadata(); }

  VadOutput process(std::span<const Complex> spectrum) override;
  void reset() override;

  const ModelStorage& storage() const { return *storage_; }

 private:
  std::shared_ptr<const model::ModelStorage> model_;
  std::unique_ptr<ModelStorage> storage_;
};

}  // namespace qel::runner
