// Model facts for tools: metadata kind, network kind and arena sizes.
#include <cstdint>
#include <cstring>

#include "common/failure_detail.h"
#include "engine_api/boundary.h"
#include "engine_api/error_table.h"
#include "engine_api/handles.h"
#include "model_runner/runners/analyzer_runner.h"
#include "model_runner/runners/dfn_binding.h"
#include "model_runner/runners/dfn_vad_binding.h"
#include "model_runner/runners/enrollment_runner.h"
#include "model_runner/runners/fast_enhancer_binding.h"
#include "qel/qel.h"
#include "qelmodel/model.h"
#include "qelmodel/network_describe.h"

extern "C" {

// The number is the ModelKind enumerator's own value, so renumbering that enum changes what C
// callers see.
QEL_API QelErrorCode qel_model_get_kind(QelModelHandle model, uint32_t* out) {
  return qel::api::guard([&]() -> QelErrorCode {
    QEL_REQUIRE_NON_NULL(model);
    QEL_REQUIRE_NON_NULL(out);
    *out = static_cast<uint32_t>(model->storage->model().metadata().kind());
    return QEL_SUCCESS;
  });
}

// Not the same as the metadata kind: that one decides whether qel_processor_create or
// qel_vad_create takes the model, while this one picks the measuring routine in
// qel_model_measure_arena_sizes.
QEL_API QelErrorCode qel_model_get_network_kind(QelModelHandle model, uint32_t* out) {
  return qel::api::guard([&]() -> QelErrorCode {
    QEL_REQUIRE_NON_NULL(model);
    QEL_REQUIRE_NON_NULL(out);
    *out = static_cast<uint32_t>(model->storage->model().network().kind());
    return QEL_SUCCESS;
  });
}

// Reports the sizes the model carries. qel_model_measure_arena_sizes works them out from the
// network, so the two results can be compared.
QEL_API QelErrorCode qel_model_get_arena_sizes(QelModelHandle model, size_t* linear, size_t* stack,
                                               size_t* heap) {
  return qel::api::guard([&]() -> QelErrorCode {
    QEL_REQUIRE_NON_NULL(model);
    // Every pointer is checked before the first write, so one null output leaves the others
    // untouched.
    QEL_REQUIRE_NON_NULL(linear);
    QEL_REQUIRE_NON_NULL(stack);
    QEL_REQUIRE_NON_NULL(heap);
    const auto& sizes = model->storage->model().arena_sizes();
    *linear = sizes.linear_bytes;
    *stack = sizes.stack_bytes;
    *heap = sizes.heap_bytes;
    return QEL_SUCCESS;
  });
}

// Made for two calls: pass a null buffer to learn the length, then a buffer of at least length + 1
// bytes. A buffer that is too small is not an error: nothing is copied, the call succeeds and
// `*length` still tells the size needed.
QEL_API QelErrorCode qel_model_get_network_config(QelModelHandle model, char* buffer,
                                                  size_t capacity, size_t* length) {
  return qel::api::guard([&]() -> QelErrorCode {
    QEL_REQUIRE_NON_NULL(model);
    QEL_REQUIRE_NON_NULL(length);
    const std::string text = qel::model::describe_network_config(model->storage->model().network());
    // Strictly greater, to leave room for the NUL: a text of 10 characters is skipped at capacity
    // 10 and copied as 11 bytes at capacity 11.
    if (buffer != nullptr && capacity > text.size()) {
      std::memcpy(buffer, text.c_str(), text.size() + 1);
    }
    *length = text.size();
    return QEL_SUCCESS;
  });
}

QEL_API QelErrorCode qel_model_get_weight_count(QelModelHandle model, uint64_t* count) {
  return qel::api::guard([&]() -> QelErrorCode {
    QEL_REQUIRE_NON_NULL(model);
    QEL_REQUIRE_NON_NULL(count);
    *count = qel::model::network_weight_count(model->storage->model().network());
    return QEL_SUCCESS;
  });
}

// Picks a measuring routine by network kind and writes the outputs only once it has succeeded.
QEL_API QelErrorCode qel_model_measure_arena_sizes(QelModelHandle model, size_t* linear,
                                                   size_t* stack, size_t* heap) {
  return qel::api::guard([&]() -> QelErrorCode {
    QEL_REQUIRE_NON_NULL(model);
    QEL_REQUIRE_NON_NULL(linear);
    QEL_REQUIRE_NON_NULL(stack);
    QEL_REQUIRE_NON_NULL(heap);
    const qel::model::Model& m = model->storage->model();
    // Identity needs no arenas.
    qel::Result<qel::model::ArenaSizes, qel::runner::PlanFailure> measured =
        qel::model::ArenaSizes{};
    switch (m.network().kind()) {
      // Keeps the zero sizes set above, so the call succeeds with 0, 0, 0.
      case qel::model::NetworkKind::Identity:
        break;
      case qel::model::NetworkKind::Dfn:
        measured = qel::runner::measure_dfn_arenas(m);
        break;
      case qel::model::NetworkKind::DfnVad:
        measured = qel::runner::measure_dfn_vad_arenas(m);
        break;
      case qel::model::NetworkKind::FastEnhancer:
        measured = qel::runner::measure_fast_enhancer_arenas(m);
        break;
      // Both analysis networks are measured by the same routine.
      case qel::model::NetworkKind::ObservabilityUnet:
      case qel::model::NetworkKind::AudioInsightCrnn:
        measured = qel::runner::measure_analysis_arenas(m);
        break;
      case qel::model::NetworkKind::TitaNet:
        measured = qel::runner::measure_enrollment_arenas(m);
        break;
      // Without this return an unlisted kind would keep the zero default and look like Identity.
      default:
        return QEL_MODEL_TYPE_UNSUPPORTED;
    }
    if (!measured.ok()) {
      // Set inside the body because `guard` clears the detail before running it. A normal return
      // leaves the text in place for qel_get_last_error_detail.
      qel::set_failure_detail(measured.error().message);
      return qel::api::to_error_code(measured.error().kind);
    }
    const qel::model::ArenaSizes& sizes = measured.value();
    *linear = sizes.linear_bytes;
    *stack = sizes.stack_bytes;
    *heap = sizes.heap_bytes;
    return QEL_SUCCESS;
  });
}

// Copy the text before the next call that runs through `guard`, which starts by clearing it.
QEL_API const char* qel_get_last_error_detail(void) {
  // Not guarded: the guard would clear what this reads.
  return qel::failure_detail().c_str();
}

}  // extern "C"
