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

namespace qel::py {

struct AudioConfig {
  std::uint32_t sample_rate = 0;
  std::size_t block_size = 0;
  bool variable_block_size = false;
};

struct PyProcessorConfig {
  AudioConfig value;
};

// Member values of ProcessorParameter; VoiceGain never reaches the engine.
enum class ProcessorParameterId : std::uint32_t { Bypass = 0, EnhancementLevel = 1, VoiceGain = 2 };

struct PyProcessor {
  PyProcessor(QelProcessorHandle h, bool init) : handle(h), initialized(init) {}
  ~PyProcessor() { qel_processor_destroy(handle); }
  PyProcessor(const PyProcessor&) = delete;
  PyProcessor& operator=(const PyProcessor&) = delete;

  QelProcessorHandle handle;
  bool initialized;  // set by every successful initialise, never cleared
  BorrowFlag borrow;
};

struct PyProcessorContext {
  explicit PyProcessorContext(QelProcessorContextHandle h) : handle(h) {}
  ~PyProcessorContext() { qel_processor_context_destroy(handle); }
  PyProcessorContext(const PyProcessorContext&) = delete;
  PyProcessorContext& operator=(const PyProcessorContext&) = delete;

  QelProcessorContextHandle handle;
};

// Defines ProcessorContext, ProcessorConfig, ProcessorParameter and Processor on `m`, in that
// order.
void bind_processor(nb::module_& m);

// A new ProcessorContext of a live processor.
nb::object new_processor_context(QelProcessorHandle processor);

// A ProcessorConfig argument's values; TypeError naming the argument for anything else.
AudioConfig processor_config_arg(PyObject* obj, const char* name);
// As processor_config_arg, with None (or an absent argument) giving nothing.
std::optional<AudioConfig> optional_processor_config_arg(PyObject* obj, const char* name);

// A ProcessorParameter member; anything else (an int included) raises TypeError naming the
// argument.
ProcessorParameterId processor_parameter_arg(PyObject* obj, const char* name);

}  // namespace qel::py
