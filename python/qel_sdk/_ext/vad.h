// The voice-activity classes: VadParameter, VadContext (one detector-context handle, for any
// thread) and Vad (one detector handle). Vad shares the stream machinery with Processor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "binding.h"
#include "qel/qel.h"
#include "stream_object.h"

namespace qel::py {

// The engine functions of the detector classes.
struct VadApi {
  using Handle = QelVadHandle;
  using ContextHandle = QelVadContextHandle;
  static constexpr const char* kName = "Vad";
  static QelErrorCode create(Handle* out, QelModelHandle model, const QelOtelConfig* otel) {
    return qel_vad_create(out, model, otel);
  }
  static void destroy(Handle h) { qel_vad_destroy(h); }
  static QelErrorCode initialize(Handle h, std::uint32_t rate, std::size_t block, bool variable) {
    return qel_vad_initialize(h, rate, block, variable);
  }
  static QelErrorCode create_context(ContextHandle* out, Handle h) {
    return qel_vad_context_create(out, h);
  }
  static void destroy_context(ContextHandle h) { qel_vad_context_destroy(h); }
};

using PyVad = StreamObject<VadApi>;
using PyVadContext = ContextObject<VadApi>;

// Defines VadParameter, VadContext and Vad on `m`, in that order.
void bind_vad(nb::module_& m);

}  // namespace qel::py
