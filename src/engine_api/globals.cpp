// The global functions of the C interface: versions and the wrapper id.
#include "engine_api/boundary.h"
#include "engine_api/sdk_wrapper.h"
#include "qel/qel.h"
#include "qelmodel/error.h"

namespace {
constexpr char kSdkVersion[] = "0.22.0";
}  // namespace

extern "C" {

QEL_API const char* qel_get_sdk_version(void) { return kSdkVersion; }

QEL_API uint32_t qel_get_compatible_model_version(void) {
  return qel::model::kCompatibleModelVersion;
}

QEL_API void qel_set_sdk_wrapper_id(QelSdkWrapper id) {
  qel::api::guard_void([&] { qel::api::record_sdk_wrapper_id(id); });
}

}  // extern "C"
