// What every runner holds: the shared model it was bound to and its own runner storage.
#pragma once

#include <memory>
#include <string>

#include "model_runner/model_interface.h"
#include "model_runner/model_storage.h"
#include "qelmodel/model_storage.h"

namespace qel::runner {

template <class Interface>
class BoundRunner : public Interface {
 public:
  const std::string& id() const override { return model_->model().id(); }
  const model::ModelMetadata& metadata() const override { return model_->model().metadata(); }
  const ModelStorage& storage() const { return *storage_; }

 protected:
  BoundRunner(std::shared_ptr<const model::ModelStorage> model,
              std::unique_ptr<ModelStorage> storage)
      : model_(std::move(model)), storage_(std::move(storage)) {}

  std::shared_ptr<const model::ModelStorage> model_;
  std::unique_ptr<ModelStorage> storage_;
};

}  // namespace qel::runner
