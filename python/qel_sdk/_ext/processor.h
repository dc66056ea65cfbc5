// The processor classes: ProcessorConfig (the audio configuration, shared with the detector
// and the collector), ProcessorParameter, Processor (one processor handle) and
// ProcessorContext (one context handle, for any thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "binding.h"
#include "borrow.h"
#include "qel/qel.h"
#include "stream_object.h"

namespace qel::py {

struct PyProcessorConfig {
  AudioConfig value;
};

// Member values of ProcessorParameter; VoiceGain never reaches the engine.
enum class ProcessorParameterId : std::uint32_t { Bypass = 0, EnhancementLevel = 1, VoiceGain = 2 };

// The engine functions of the processor classes.
struct ProcessorApi {
  using Sync = ProcessorApi;  // what classes built over this one (the asyncio wrapper) bind to
  using Handle = QelProcessorHandle;
  using ContextHandle = QelProcessorContextHandle;
  static constexpr const char* kName = "Processor";
  static nb::handle context_type();
  static QelErrorCode create(Handle* out, QelModelHandle model, const QelOtelConfig* otel) {
    return qel_processor_create(out, model, otel);
  }
  static void destroy(Handle h) { qel_processor_destroy(h); }
  static QelErrorCode initialize(Handle h, std::uint32_t rate, std::size_t block, bool variable) {
    return qel_processor_initialize(h, rate, block, variable);
  }
  static QelErrorCode create_context(ContextHandle* out, Handle h) {
    return qel_processor_context_create(out, h);
  }
  static void destroy_context(ContextHandle h) { qel_processor_context_destroy(h); }
};

using PyProcessor = StreamObject<ProcessorApi>;
using PyProcessorContext = ContextObject<ProcessorApi>;

// Defines ProcessorContext, ProcessorConfig, ProcessorParameter and Processor on `m`, in that
// order.
void bind_processor(nb::module_& m);

// The voiceprint of a target-speaker processor, for Processor and ProcessorAsync alike: the
// engine takes and gives it from any thread, so neither waits for the processor.
nb::object set_processor_voiceprint(QelProcessorHandle handle, PyObject* const* args,
                                    Py_ssize_t nargs, PyObject* kwnames);
nb::object processor_voiceprint(QelProcessorHandle handle);
extern const char* const kSetVoiceprintDoc;
extern const char* const kVoiceprintDoc;

// A ProcessorParameter member; anything else (an int included) raises TypeError naming the
// argument.
ProcessorParameterId processor_parameter_arg(PyObject* obj, const char* name);

}  // namespace qel::py
