// The heap objects behind the opaque handles of the C interface.
#pragma once

#include <memory>
#include <string>

#include "qel/qel.h"
#include "qelmodel/model_storage.h"

// One reference to the shared storage and the identifier as a NUL-terminated string
// (no NUL inside; checked at create). Objects created from the model take their own
// reference to `storage`, so the handle may be destroyed first.
struct QelModel {
  std::shared_ptr<const qel::model::ModelStorage> storage;
  std::string id;
};
