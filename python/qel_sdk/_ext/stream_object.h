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

inline bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

template <class Api>
struct StreamObject {
  using Handle = typename Api::Handle;
  StreamObject(Handle h, bool init) : handle(h), initialized(init) {}
  // Destroying an instance with telemetry export sends its final report (bounded wait): other
  // Python threads run meanwhile. At interpreter shutdown the lock is kept.
  ~StreamObject() {
    if (PyGILState_Check() && !interpreter_finalizing()) {
      PyThreadState* state = PyEval_SaveThread();
      Api::destroy(handle);
      PyEval_RestoreThread(state);
    } else {
      Api::destroy(handle);
    }
  }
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

// A new engine handle from a model: records the integration identifier, copies the telemetry
// settings (a session identifier holding a NUL raises InternalError before anything is created)
// and raises for the engine's code.
template <class Api>
typename Api::Handle create_stream_handle(PyModel& model, const PyOtelConfig* otel) {
  qel_set_sdk_wrapper_id(QEL_SDK_WRAPPER_PY);
  std::optional<OtelSettings> settings;
  if (otel != nullptr) settings.emplace(*otel);
  QelOtelConfig record{};
  if (settings) record = settings->record();
  typename Api::Handle raw = nullptr;
  auto borrow = model.borrow.shared();
  check(Api::create(&raw, model.handle, settings ? &record : nullptr));
  return raw;
}

// A new context of a live engine handle, wrapped as `context_type`.
template <class Api>
nb::object new_context_object(typename Api::Handle handle, nb::handle context_type) {
  typename Api::ContextHandle raw = nullptr;
  check(Api::create_context(&raw, handle));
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

// The arguments of a stream class's constructor, Name(model, config=None, otel_config=None).
struct StreamArgs {
  PyModel& model;
  std::optional<AudioConfig> config;
  const PyOtelConfig* otel;
};

inline StreamArgs stream_args(const char* class_name, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"model", "config", "otel_config", nullptr};
  const std::string format = std::string("O|OO:") + class_name;
  PyObject* model_obj = nullptr;
  PyObject* config_obj = nullptr;
  PyObject* otel_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(keywords),
                                   &model_obj, &config_obj, &otel_obj)) {
    throw_current_error();
  }
  PyModel& model = model_arg(model_obj, "model");
  std::optional<AudioConfig> config = optional_processor_config_arg(config_obj, "config");
  return StreamArgs{model, config, optional_otel_config_arg(otel_obj, "otel_config")};
}

// The tp_new body of a stream class, Name(model, config=None, otel_config=None): creates the
// handle, initialises it when config is given (destroying it again if that fails), wraps it.
template <class Api>
nb::object new_stream_object(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const StreamArgs a = stream_args(Api::kName, args, kwargs);
  const std::optional<AudioConfig>& config = a.config;
  typename Api::Handle raw = create_stream_handle<Api>(a.model, a.otel);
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
  return new_context_object<Api>(object.handle, context_type);
}

// The entry points every stream class shares. Api::context_type() is the class of its contexts.
template <class Api>
StreamObject<Api>& self_stream(PyObject* self) {
  return self_as<StreamObject<Api>>(self, Api::kName);
}

template <class Api>
PyObject* stream_tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] { return new_stream_object<Api>(type, args, kwargs); });
}

template <class Api>
PyObject* stream_initialize(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return guarded([&] {
    Args<1> a("initialize", {"config"}, 1, args, nargs, kwnames);
    initialize_stream_object(self_stream<Api>(self), a[0]);
    return nb::none();
  });
}

template <class Api>
PyObject* stream_get_context(PyObject* self, PyObject*) {
  return guarded([&] { return new_stream_context(self_stream<Api>(self), Api::context_type()); });
}

// The type slots of a stream class: construction in tp_new, nothing in __init__.
template <class Api>
inline PyType_Slot stream_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&stream_tp_new<Api>)},
    {Py_tp_init, reinterpret_cast<void*>(&no_init)},
    {0, nullptr},
};

}  // namespace qel::py
