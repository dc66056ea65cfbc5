// Enroller handles: voiceprints from an enrollment model.
#include <memory>

#include "engine_api/boundary.h"
#include "engine_api/error_table.h"
#include "engine_api/handles.h"
#include "processor/enroller.h"
#include "qel/qel.h"

// Sole owner of its enroller, so deleting the handle frees both.
struct QelEnroller {
  std::unique_ptr<qel::engine::Enroller> enroller;
};

extern "C" {

QEL_API QelErrorCode qel_enroller_create(QelEnrollerHandle* out, QelModelHandle model) {
  return qel::api::guard([&]() -> QelErrorCode {
    QEL_REQUIRE_NON_NULL(out);
    QEL_REQUIRE_NON_NULL(model);
    auto created = qel::engine::Enroller::create(model->storage);
    // Returning before `*out` is written leaves the caller's variable as it was when creation
    // fails.
    if (!created.ok()) return qel::api::to_error_code(created.error());
    auto handle = std::make_unique<QelEnroller>();
    // The `unique_ptr` still holds the handle here, so an exception frees it; after `release` the
    // caller owns it and gives it back through qel_enroller_destroy.
    handle->enroller = std::move(created.value());
    *out = handle.release();
    return QEL_SUCCESS;
  });
}

QEL_API QelErrorCode qel_enroller_enroll(QelEnrollerHandle enroller, const float* audio,
                                         size_t num_samples, uint32_t sample_rate,
                                         float* voiceprint, size_t voiceprint_len) {
  return qel::api::guard([&]() -> QelErrorCode {
    QEL_REQUIRE_NON_NULL(enroller);
    QEL_REQUIRE_NON_NULL(audio);
    QEL_REQUIRE_NON_NULL(voiceprint);
    // Neither length is checked here: both spans carry the caller's figures, and the status from
    // `enroll` becomes the code.
    return qel::api::status_code(enroller->enroller->enroll({audio, num_samples}, sample_rate,
                                                            {voiceprint, voiceprint_len}));
  });
}

QEL_API void qel_enroller_destroy(QelEnrollerHandle enroller) {
  // A null handle is fine, since deleting null does nothing.
  qel::api::guard_void([&] { delete enroller; });
}

}  // extern "C"
