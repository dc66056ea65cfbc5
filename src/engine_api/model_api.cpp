// Model handles: loading from a file or a caller buffer, identifier and optimal audio settings.
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "engine_api/boundary.h"
#include "engine_api/error_table.h"
#include "engine_api/handles.h"
#include "qel/qel.h"
#include "qelmodel/model_storage.h"

namespace {

using qel::model::Error;
using qel::model::ModelStorage;
using StorageResult = qel::Result<std::shared_ptr<const ModelStorage>, Error>;

// Wraps a loaded storage in a new handle; *out is written only on success.
QelErrorCode make_handle(StorageResult loaded, QelModelHandle* out) {
  if (!loaded.ok()) {
    // The loader's text names the file and the system's reason, or what is wrong inside.
    qel::set_failure_detail(loaded.error().message);
    // The detail set above survives until the caller reads it, because guard clears it only at the
    // start of a call.
    return qel::api::to_error_code(loaded.error());
  }
  const std::string& id = loaded.value()->model().id();
  // qel_model_get_id hands out a plain C string, so an identifier such as "ab\0cd" would reach the
  // caller as "ab".
  if (id.find('\0') != std::string::npos) return QEL_MODEL_INVALID;
  // The unique_ptr owns the handle until release(), so an exception while copying the id frees it
  // and leaves *out untouched.
  auto handle = std::make_unique<QelModel>();
  // Moving the shared_ptr leaves the model itself in place, so id can still be read on the next
  // line.
  handle->storage = std::move(loaded.value());
  handle->id = id;
  *out = handle.release();
  return QEL_SUCCESS;
}

}  // namespace

extern "C" {

QEL_API QelErrorCode qel_model_create_from_file(QelModelHandle* out, const char* path) {
  return qel::api::guard([&]() -> QelErrorCode {
    // The macro's return leaves only the lambda; guard passes the code on to the caller.
    QEL_REQUIRE_NON_NULL(out);
    QEL_REQUIRE_NON_NULL(path);
    std::string_view path_bytes(path, std::strlen(path));
    // Malformed text is rejected before the loader sees the path.
    if (!qel::is_valid_utf8(path_bytes)) return QEL_FILE_PATH_INVALID;
    return make_handle(ModelStorage::from_file(std::string(path_bytes)), out);
  });
}

QEL_API QelErrorCode qel_model_create_from_buffer(QelModelHandle* out, const uint8_t* buffer,
                                                  size_t length) {
  return qel::api::guard([&]() -> QelErrorCode {
    QEL_REQUIRE_NON_NULL(out);
    QEL_REQUIRE_NON_NULL(buffer);
    return make_handle(ModelStorage::from_buffer(buffer, length), out);
  });
}

QEL_API void qel_model_destroy(QelModelHandle model) {
  // Deleting null does nothing. The storage lives on while another object holds a reference to it.
  qel::api::guard_void([&] { delete model; });
}

QEL_API const char* qel_model_get_id(QelModelHandle model) {
  if (model == nullptr) return nullptr;
  // The pointer refers to the handle's own string and dangles once the handle is destroyed.
  return model->id.c_str();
}

QEL_API QelErrorCode qel_model_get_optimal_sample_rate(QelModelHandle model, uint32_t* out) {
  return qel::api::guard([&]() -> QelErrorCode {
    QEL_REQUIRE_NON_NULL(model);
    QEL_REQUIRE_NON_NULL(out);
    *out = model->storage->model().metadata().optimal_sample_rate();
    return QEL_SUCCESS;
  });
}

QEL_API QelErrorCode qel_model_get_optimal_block_size(QelModelHandle model, uint32_t sample_rate,
                                                      size_t* out) {
  return qel::api::guard([&]() -> QelErrorCode {
    // Both checks precede the write, so a null argument leaves *out unchanged.
    QEL_REQUIRE_NON_NULL(model);
    QEL_REQUIRE_NON_NULL(out);
    *out = model->storage->model().metadata().optimal_block_size(sample_rate);
    return QEL_SUCCESS;
  });
}

}  // extern "C"
