// Voice-activity detector and detector-context handles.
#include <cstring>
#include <memory>
#include <new>

#include "dsp/vad_decision.h"
#include "engine_api/boundary.h"
#include "engine_api/error_table.h"
#include "engine_api/handles.h"
#include "engine_api/session_settings.h"
#include "engine_api/vad_handles.h"
#include "processor/realtime_processor.h"
#include "qel/qel.h"

namespace {

using qel::api::status_code;

// Out-of-table identifiers are refused by the shared record like out-of-range values.
qel::dsp::VadParameter vad_parameter(VadParameter parameter) {
  // Converts by number, so the C enum and the engine's enum must keep matching values.
  return static_cast<qel::dsp::VadParameter>(parameter);
}

}  // namespace

extern "C" {

QEL_API QelErrorCode qel_vad_create(QelVadHandle* out, QelModelHandle model,
                                    const QelOtelConfig* telemetry) {
  return qel::api::guard([&]() -> QelErrorCode {
    QEL_REQUIRE_NON_NULL(out);
    QEL_REQUIRE_NON_NULL(model);
    // The counterpart of the kind check in qel_processor_create: this handle takes Vad models
    // alone, though both run on RealtimeProcessor.
    if (model->storage->model().metadata().kind() != qel::model::ModelKind::Vad) {
      return QEL_MODEL_TYPE_UNSUPPORTED;
    }
    auto created = qel::engine::RealtimeProcessor::create(model->storage,
                                                          qel::api::session_settings(telemetry));
    // Returns with `*out` unwritten and no handle allocated.
    if (!created.ok()) return qel::api::to_error_code(created.error());
    auto handle = std::make_unique<QelVad>();
    handle->processor = std::move(created.value());
    handle->storage = model->storage;
    *out = handle.release();
    return QEL_SUCCESS;
  });
}

QEL_API void qel_vad_destroy(QelVadHandle vad) {
  qel::api::guard_void([&] { delete vad; });
}

QEL_API QelErrorCode qel_vad_initialize(QelVadHandle vad, uint32_t sample_rate, size_t block_size,
                                        bool variable_block_size) {
  return qel::api::guard([&]() -> QelErrorCode {
    QEL_REQUIRE_NON_NULL(vad);
    // Cleared before anything can fail, so a failed re-initialisation leaves the detector refusing
    // audio and not running on a half-changed setup. The old block copy is dropped for the same
    // reason.
    vad->initialized = false;
    vad->input.reset(0);
    // The engine judges the configuration first, so the copy buffer is sized only for a block size
    // it has accepted.
    const qel::EngineStatus s =
        vad->processor->initialize(sample_rate, block_size, variable_block_size);
    if (!s.ok()) return status_code(s);
    // Caught here because `guard` would turn a failed allocation into an internal error. A block
    // too large to allocate is reported as an unsupported configuration, and `initialized` stays
    // false.
    try {
      vad->input.reset(block_size);
    } catch (const std::bad_alloc&) {
      return QEL_AUDIO_CONFIG_UNSUPPORTED;
    }
    vad->initialized = true;
    return QEL_SUCCESS;
  });
}

QEL_API QelErrorCode qel_vad_process(QelVadHandle vad, const float* audio, size_t num_samples) {
  return qel::api::guard([&]() -> QelErrorCode {
    QEL_REQUIRE_NON_NULL(vad);
    QEL_REQUIRE_NON_NULL(audio);
    // The handle needs its own flag: the engine may have initialised while the buffer allocation
    // after it failed.
    if (!vad->initialized) return QEL_NOT_INITIALIZED;
    // Bounds the copy below. After initialising with 480, a block of 481 is refused here, while
    // 480 or fewer goes on to `process`, which decides about shorter blocks.
    if (num_samples > vad->input.size()) return QEL_AUDIO_CONFIG_MISMATCH;
    // The processor works in place; the caller's block is only read.
    if (num_samples > 0) std::memcpy(vad->input.data(), audio, num_samples * sizeof(float));
    return status_code(vad->processor->process(vad->input.data(), num_samples));
  });
}

QEL_API QelErrorCode qel_vad_context_create(QelVadContextHandle* out, QelVadHandle vad) {
  return qel::api::guard([&]() -> QelErrorCode {
    QEL_REQUIRE_NON_NULL(out);
    QEL_REQUIRE_NON_NULL(vad);
    std::shared_ptr<qel::dsp::VadShared> shared = vad->processor->vad_shared();
    // Refusing a missing record here lets the context functions use `shared` without checking it
    // again.
    if (shared == nullptr) return QEL_INTERNAL_ERROR;
    auto handle = std::make_unique<QelVadContext>();
    // The two shares split the work: `shared` answers for results and parameters, `context` for
    // delay and reset.
    handle->shared = std::move(shared);
    handle->context = vad->processor->context();
    *out = handle.release();
    return QEL_SUCCESS;
  });
}

QEL_API void qel_vad_context_destroy(QelVadContextHandle context) {
  qel::api::guard_void([&] { delete context; });
}

// Reads the shared record, not the detector handle, and runs without a guard, so the failure
// detail stays as it was.
QEL_API QelErrorCode qel_vad_context_is_speech_detected(QelVadContextHandle context, bool* out) {
  QEL_REQUIRE_NON_NULL(context);
  QEL_REQUIRE_NON_NULL(out);
  *out = context->shared->speech_detected();
  return QEL_SUCCESS;
}

QEL_API QelErrorCode qel_vad_context_get_raw_vad_probability(QelVadContextHandle context,
                                                             float* out) {
  QEL_REQUIRE_NON_NULL(context);
  QEL_REQUIRE_NON_NULL(out);
  *out = context->shared->raw_probability();
  return QEL_SUCCESS;
}

// The prediction delay is the processor's audio delay, from the same call as
// qel_processor_context_get_audio_delay.
QEL_API QelErrorCode qel_vad_context_get_prediction_delay(QelVadContextHandle context,
                                                          size_t* out) {
  QEL_REQUIRE_NON_NULL(context);
  QEL_REQUIRE_NON_NULL(out);
  *out = context->context->audio_delay();
  return QEL_SUCCESS;
}

QEL_API QelErrorCode qel_vad_context_set_parameter(QelVadContextHandle context,
                                                   VadParameter parameter, float value) {
  QEL_REQUIRE_NON_NULL(context);
  // Parameters go to the decision record and not to the processor context, unlike those of a
  // processor handle.
  return status_code(context->shared->set_parameter(vad_parameter(parameter), value));
}

QEL_API QelErrorCode qel_vad_context_get_parameter(QelVadContextHandle context,
                                                   VadParameter parameter, float* out) {
  QEL_REQUIRE_NON_NULL(context);
  QEL_REQUIRE_NON_NULL(out);
  const qel::EngineResult<float> value = context->shared->get_parameter(vad_parameter(parameter));
  // An identifier the record refuses ends here, with `*out` unwritten.
  if (!value.ok()) return qel::api::to_error_code(value.error());
  *out = value.value();
  return QEL_SUCCESS;
}

// Both halves are needed. If audio has stopped, no process call comes to carry out the request,
// and without `clear` the last decision would stay readable.
QEL_API QelErrorCode qel_vad_context_reset(QelVadContextHandle context) {
  QEL_REQUIRE_NON_NULL(context);
  // Readers see the cleared result at once; the buffers follow at the next process call.
  context->shared->clear();
  context->context->request_reset();
  return QEL_SUCCESS;
}

}  // extern "C"
