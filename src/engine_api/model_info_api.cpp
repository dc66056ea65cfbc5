// Model facts for tools: metadata kind, network kind and arena sizes.
#include <cstdint>

#include "engine_api/boundary.h"
#include "engine_api/handles.h"
#include "qel/qel.h"
#include "qelmodel/model.h"

extern "C" {

QEL_API QelErrorCode qel_model_get_kind(QelModelHandle model, uint32_t* out) {
  return qel::api::guard([&]() -> QelErrorCode {
    QEL_REQUIRE_NON_NULL(model);
    QEL_REQUIRE_NON_NULL(out);
    *out = static_cast<uint32_t>(model->storage->model().metadata().kind());
    return QEL_SUCCESS;
  });
}

QEL_API QelErrorCode qel_model_get_network_kind(QelModelHandle model, uint32_t* out) {
  return qel::api::guard([&]() -> QelErrorCode {
    QEL_REQUIRE_NON_NULL(model);
    QEL_REQUIRE_NON_NULL(out);
    *out = static_cast<uint32_t>(model->storage->model().network().kind());
    return QEL_SUCCESS;
  });
}

QEL_API QelErrorCode qel_model_get_arena_sizes(QelModelHandle model, size_t* linear, size_t* stack,
                                               size_t* heap) {
  return qel::api::guard([&]() -> QelErrorCode {
    QEL_REQUIRE_NON_NULL(model);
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

}  // extern "C"
