// Processor and processor-context handles.
#include <memory>
#include <span>

#include "engine_api/boundary.h"
#include "engine_api/error_table.h"
#include "engine_api/handles.h"
#include "engine_api/processor_handles.h"
#include "engine_api/session_settings.h"
#include "processor/processor_context.h"
#include "processor/realtime_processor.h"
#include "qel/qel.h"

namespace {

using qel::api::session_settings;
using qel::api::status_code;
using qel::engine::ProcessorContext;
using qel::engine::RealtimeProcessor;

}  // namespace

extern "C" {

QEL_API QelErrorCode qel_processor_create(QelProcessorHandle* out, QelModelHandle model,
                                          const QelOtelConfig* telemetry) {
  return qel::api::guard([&]() -> QelErrorCode {
    QEL_REQUIRE_NON_NULL(out);
    QEL_REQUIRE_NON_NULL(model);
    const qel::model::ModelKind kind = model->storage->model().metadata().kind();
    // qel_vad_create builds the same RealtimeProcessor class, so this check is what keeps the two
    // handle types apart: a Vad model is refused here although the engine class is shared.
    if (kind != qel::model::ModelKind::Enhancement && kind != qel::model::ModelKind::Identity &&
        kind != qel::model::ModelKind::TseEnhancement) {
      return QEL_MODEL_TYPE_UNSUPPORTED;
    }
    // A null `telemetry` gives default settings. Otherwise the session id is copied into a string
    // of its own, so the caller's config has to live only for this call.
    auto created = RealtimeProcessor::create(model->storage, session_settings(telemetry));
    // On failure `*out` is not written.
    if (!created.ok()) return qel::api::to_error_code(created.error());
    auto handle = std::make_unique<QelProcessor>();
    handle->processor = std::move(created.value());
    handle->storage = model->storage;
    *out = handle.release();
    return QEL_SUCCESS;
  });
}

// Accepts null. Contexts handed out earlier have their own share and still need their own destroy
// call.
QEL_API void qel_processor_destroy(QelProcessorHandle processor) {
  qel::api::guard_void([&] { delete processor; });
}

QEL_API QelErrorCode qel_processor_initialize(QelProcessorHandle processor, uint32_t sample_rate,
                                              size_t block_size, bool variable_block_size) {
  return qel::api::guard([&]() -> QelErrorCode {
    QEL_REQUIRE_NON_NULL(processor);
    return status_code(
        processor->processor->initialize(sample_rate, block_size, variable_block_size));
  });
}

// Works in place: `audio` is both input and output, so the caller's samples are overwritten. A
// null pointer is refused even when `num_samples` is 0.
QEL_API QelErrorCode qel_processor_process(QelProcessorHandle processor, float* audio,
                                           size_t num_samples) {
  return qel::api::guard([&]() -> QelErrorCode {
    QEL_REQUIRE_NON_NULL(processor);
    QEL_REQUIRE_NON_NULL(audio);
    return status_code(processor->processor->process(audio, num_samples));
  });
}

// The voiceprint calls run on control threads beside the audio thread, like the context calls:
// they take no guard, whose per-thread failure detail would allocate on a thread's first call.
QEL_API QelErrorCode qel_processor_set_voiceprint(QelProcessorHandle processor,
                                                  const float* voiceprint, size_t length) {
  QEL_REQUIRE_NON_NULL(processor);
  QEL_REQUIRE_NON_NULL(voiceprint);
  // With no guard around it, this block is what keeps an exception from crossing into C. The
  // failure detail is neither cleared nor set, so qel_get_last_error_detail goes on showing the
  // text of an earlier guarded call.
  try {
    return status_code(processor->processor->set_voiceprint(voiceprint, length));
  } catch (...) {
    return QEL_INTERNAL_ERROR;  // the writers' lock could not be taken
  }
}

// Also serves as a query: with a null buffer, `*length` tells whether a voiceprint is set (0 means
// none) and how long it is.
QEL_API QelErrorCode qel_processor_get_voiceprint(QelProcessorHandle processor, float* buffer,
                                                  size_t capacity, size_t* length) {
  QEL_REQUIRE_NON_NULL(processor);
  QEL_REQUIRE_NON_NULL(length);
  try {
    // A null buffer becomes an empty span whatever `capacity` says, so a null pointer is never
    // paired with a non-zero size.
    const std::span<float> out =
        buffer != nullptr ? std::span<float>(buffer, capacity) : std::span<float>();
    const qel::EngineResult<bool> set = processor->processor->voiceprint(out);
    // A failure returns before `*length` is written, so the caller must look at the code first.
    if (!set.ok()) return qel::api::to_error_code(set.error());
    *length = set.value() ? processor->processor->voiceprint_length() : 0;
    return QEL_SUCCESS;
  } catch (...) {
    return QEL_INTERNAL_ERROR;
  }
}

// Each call allocates a new handle holding one more share of the context, and each handle is
// destroyed separately.
QEL_API QelErrorCode qel_processor_context_create(QelProcessorContextHandle* out,
                                                  QelProcessorHandle processor) {
  return qel::api::guard([&]() -> QelErrorCode {
    QEL_REQUIRE_NON_NULL(out);
    QEL_REQUIRE_NON_NULL(processor);
    auto handle = std::make_unique<QelProcessorContext>();
    handle->context = processor->processor->context();
    *out = handle.release();
    return QEL_SUCCESS;
  });
}

QEL_API void qel_processor_context_destroy(QelProcessorContextHandle context) {
  qel::api::guard_void([&] { delete context; });
}

QEL_API QelErrorCode qel_processor_context_reset(QelProcessorContextHandle context) {
  QEL_REQUIRE_NON_NULL(context);
  // Only a request: the call returns without waiting for the processing side to act on it, and
  // success means the request was made.
  context->context->request_reset();
  return QEL_SUCCESS;
}

QEL_API QelErrorCode qel_processor_context_set_parameter(QelProcessorContextHandle context,
                                                         ProcessorParameter parameter,
                                                         float value) {
  // The C enum is cast to the engine's enum by number, so the two must keep the same values. No
  // range check is made here; `set_parameter` gets the number as it came, and its status becomes
  // the code.
  QEL_REQUIRE_NON_NULL(context);
  return status_code(context->context->set_parameter(
      static_cast<qel::engine::ProcessorParameter>(parameter), value));
}

QEL_API QelErrorCode qel_processor_context_get_parameter(QelProcessorContextHandle context,
                                                         ProcessorParameter parameter, float* out) {
  QEL_REQUIRE_NON_NULL(context);
  QEL_REQUIRE_NON_NULL(out);
  const qel::EngineResult<float> value =
      context->context->get_parameter(static_cast<qel::engine::ProcessorParameter>(parameter));
  // `*out` keeps its old content when the parameter cannot be read.
  if (!value.ok()) return qel::api::to_error_code(value.error());
  *out = value.value();
  return QEL_SUCCESS;
}

// Past the null checks there is no failure path: the context's figure is passed on as it is.
QEL_API QelErrorCode qel_processor_context_get_audio_delay(QelProcessorContextHandle context,
                                                           size_t* out) {
  QEL_REQUIRE_NON_NULL(context);
  QEL_REQUIRE_NON_NULL(out);
  *out = context->context->audio_delay();
  return QEL_SUCCESS;
}

}  // extern "C"
