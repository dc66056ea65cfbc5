// What the classes fed by one audio stream (Processor, Vad) share: the audio configuration,
// an object owning one engine handle, created from a model with optional audio and telemetry
// configuration and borrowed per call, and its contexts. A class supplies an Api record (its
// handle types and engine functions) and its own method table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "binding.h"
#include "borrow.h"
#include "errors.h"
#include "model.h"
#include "otel_config.h"
#include "qel/qel.h"

namespace qel::py {

struct AudioConfig {
  std::uint32_t sample_rate = 0;
  std::size_t block_size = 0;
  bool variable_block_size = false;
};

// A ProcessorConfig argument's values; TypeError naming the argument for anything else.
AudioConfig processor_config_arg(PyObject* obj, const char* name);
// As processor_config_arg, with None (or an absent argument) giving nothing.
std::optional<AudioConfig> optional_processor_config_arg(PyObject* obj, const char* name);

template <class Api>
struct StreamObject {
  using Handle = typename Api::Handle;
  StreamObject(Handle h, bool init) : handle(h), initialized(init) {}
  ~StreamObject() { Api::destroy(handle); }
  StreamObject(const StreamObject&) = delete;
  StreamObject& operator=(const StreamObject&) = delete;

  Handle handle;
  bool initialized;  // set by every successful initialise, never cleared
  BorrowFlag borrow;
};

// One context handle; usable from any thread and after its stream object is gone.
template <class Api>
struct ContextObject {
  using Handle = typename Api::ContextHandle;
  explicit ContextObject(Handle h) : handle(h) {}
  ~ContextObject() { Api::destroy_context(handle); }
  ContextObject(const ContextObject&) = delete;
  ContextObject& operator=(const ContextObject&) = delete;

  Handle handle;
};

// The tp_new body of a stream class, Name(model, config=None, otel_config=None): creates the
// handle, initialises it when config is given (destroying it again if that fails), wraps it.
template <class Api>
nb::object new_stream_object(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"model", "config", "otel_config", nullptr};
  static const std::string format = std::string("O|OO:") + Api::kName;
  PyObject* model_obj = nullptr;
  PyObject* config_obj = nullptr;
  PyObject* otel_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(keywords),
                                   &model_obj, &config_obj, &otel_obj)) {
    throw_current_error();
  }
  PyModel& model = model_arg(model_obj, "model");
  const std::optional<AudioConfig> config = optional_processor_config_arg(config_obj, "config");
  const PyOtelConfig* otel = optional_otel_config_arg(otel_obj, "otel_config");

  qel_set_sdk_wrapper_id(QEL_SDK_WRAPPER_PY);
  std::optional<OtelSettings> settings;
  if (otel != nullptr) settings.emplace(*otel);
  QelOtelConfig record{};
  if (settings) record = settings->record();

  typename Api::Handle raw = nullptr;
  {
    auto borrow = model.borrow.shared();
    check(Api::create(&raw, model.handle, settings ? &record : nullptr));
  }
  struct Deleter {
    void operator()(typename Api::Handle h) const { Api::destroy(h); }
  };
  std::unique_ptr<std::remove_pointer_t<typename Api::Handle>, Deleter> handle(raw);
  if (config) {
    check(Api::initialize(handle.get(), config->sample_rate, config->block_size,
                          config->variable_block_size));
  }
  nb::object instance = nb::inst_alloc(nb::handle(reinterpret_cast<PyObject*>(type)));
  new (nb::inst_ptr<StreamObject<Api>>(instance))
      StreamObject<Api>(handle.release(), config.has_value());
  nb::inst_mark_ready(instance);
  return instance;
}

// initialize(config): exclusive borrow, then the engine's initialise.
template <class Api>
void initialize_stream_object(StreamObject<Api>& object, PyObject* config_obj) {
  auto borrow = object.borrow.exclusive();
  const AudioConfig config = processor_config_arg(config_obj, "config");
  check(Api::initialize(object.handle, config.sample_rate, config.block_size,
                        config.variable_block_size));
  object.initialized = true;
}

// get_context(): shared borrow, a new context handle wrapped as `context_type`.
template <class Api>
nb::object new_stream_context(StreamObject<Api>& object, nb::handle context_type) {
  auto borrow = object.borrow.shared();
  typename Api::ContextHandle raw = nullptr;
  check(Api::create_context(&raw, object.handle));
  nb::object instance;
  try {
    instance = nb::inst_alloc(context_type);
  } catch (...) {
    Api::destroy_context(raw);
    throw;
  }
  new (nb::inst_ptr<ContextObject<Api>>(instance)) ContextObject<Api>(raw);
  nb::inst_mark_ready(instance);
  return instance;
}

}  // namespace qel::py
