// The extension module _qel_sdk. The package's __init__ calls _initialize() first: it builds
// the asynchronous runtime, registers the exit hook and loads the exception classes.
#include <nanobind/nanobind.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "analyzer.h"
#include "binding.h"
#include "convert.h"
#include "enroller.h"
#include "errors.h"
#include "model.h"
#include "otel_config.h"
#include "processing_pool.h"
#include "processor.h"
#include "processor_async.h"
#include "qel/qel.h"
#include "runtime.h"
#include "vad.h"
#include "vad_async.h"

namespace qel::py {

namespace {

// Falls back to "unknown" when the engine gives no version or one that is not valid UTF-8. Other
// decoding failures, such as lack of memory, are raised.
PyObject* get_sdk_version(PyObject*, PyObject*) {
  return guarded([]() -> nb::object {
    const char* version = qel_get_sdk_version();
    if (version != nullptr) {
      PyObject* text =
          PyUnicode_DecodeUTF8(version, static_cast<Py_ssize_t>(std::strlen(version)), "strict");
      if (text != nullptr) return nb::steal(text);
      if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw_current_error();
      // Without this the fallback string would be returned with an error still set, which CPython
      // reports as a SystemError.
      PyErr_Clear();
    }
    return nb::object(nb::str("unknown"));
  });
}

PyObject* get_compatible_model_version(PyObject*, PyObject*) {
  return guarded([] { return nb::object(nb::int_(qel_get_compatible_model_version())); });
}

PyObject* set_sdk_id(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    Args<1> a("set_sdk_id", {"id"}, 1, args, nargs, kwnames);
    // The conversion runs first, so a wrong type or an out-of-range number raises before the
    // engine is told anything.
    qel_set_sdk_wrapper_id(int_arg<uint32_t>(a[0], "id"));
    return nb::none();
  });
}

// Takes the runtime out of its shared slot and stops it. A second call finds nothing to take and
// returns None, so an explicit call followed by the atexit hook is harmless.
PyObject* shutdown_runtime(PyObject*, PyObject*) {
  return guarded([] {
    std::shared_ptr<Runtime> runtime = take_runtime();
    if (runtime) {
      // Completions still in flight take the lock to resolve their futures: let them finish.
      nb::gil_scoped_release release;
      // This waits for the runtime's threads. With the lock held, a completion waiting for that
      // lock could never finish, and the two would deadlock.
      runtime->shutdown();
      // Dropped inside the scope on purpose: if this is the last reference, the destructor also
      // runs without the lock. The lock is taken back at the closing brace, before a Python object
      // is touched again.
      runtime.reset();
    }
    return nb::none();
  });
}

PyMethodDef kShutdownRuntime = {"shutdown_runtime", &shutdown_runtime, METH_NOARGS,
                                "shutdown_runtime()\n--\n\n"
                                "Stops the asynchronous runtime and waits for all its threads.\n"
                                "Registered with atexit; calling it again does nothing."};

// May be run again after a failure or a re-import: the hook is replaced rather than added, and
// init_errors returns at once when its classes are loaded.
PyObject* initialize(PyObject* module, PyObject*) {
  return guarded([module] {
    std::string error;
    // The runtime comes first, so if it cannot be built no exit hook is registered and the failure
    // is raised with the builder's own text.
    if (!ensure_runtime(&error)) {
      raise(PyExc_RuntimeError, "The asynchronous runtime could not be built: %s", error.c_str());
    }
    nb::module_ atexit = nb::module_::import_("atexit");
    // The hook is fetched as a module attribute, so NB_MODULE must have attached shutdown_runtime
    // before this runs.
    nb::object hook = nb::borrow(module).attr("shutdown_runtime");
    // A second initialisation in the process keeps one registration of the hook.
    atexit.attr("unregister")(hook);
    // atexit.unregister does nothing for a function it does not know, so the first initialisation
    // passes through the same two steps.
    atexit.attr("register")(hook);
    // Until this succeeds, engine error codes surface as a RuntimeError about uninitialised
    // classes instead of their own exceptions.
    init_errors(nb::module_::import_("qel_sdk._errors"));
    return nb::none();
  });
}

// Lets Python code raise the same exceptions as the bindings. Zero returns None, a code in the
// table raises its class, and any other value raises UnknownError.
PyObject* raise_for_code(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    Args<1> a("_raise_for_code", {"code"}, 1, args, nargs, kwnames);
    // No engine call failed here, so there is no detail to add.
    const auto code = int_arg<uint32_t>(a[0], "code");
    if (code != QEL_SUCCESS) raise_code(code);
    return nb::none();
  });
}

PyObject* runtime_thread_names(PyObject*, PyObject*) {
  return guarded([] {
    nb::list names;
    // The shared pointer keeps the runtime object alive while its names are copied, even if
    // another thread takes it for shutdown meanwhile. With no runtime the list stays empty.
    if (std::shared_ptr<Runtime> runtime = current_runtime()) {
      for (const std::string& name : runtime->thread_names()) names.append(nb::str(name.c_str()));
    }
    return nb::object(names);
  });
}

PyObject* runtime_worker_count(PyObject*, PyObject*) {
  return guarded([]() -> nb::object {
    std::shared_ptr<Runtime> runtime = current_runtime();
    // None separates "no runtime" from a real count, where _runtime_thread_names gives an empty
    // list.
    if (!runtime) return nb::none();
    return nb::object(nb::int_(runtime->worker_count()));
  });
}

PyObject* parse_thread_count(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return guarded([&]() -> nb::object {
    Args<1> a("_parse_runtime_thread_count", {"value"}, 1, args, nargs, kwnames);
    // None stands for an unset variable, which the parser receives as a null pointer; a string is
    // passed on as its text.
    if (a[0] == Py_None) return nb::object(nb::int_(parse_runtime_thread_count(nullptr)));
    const std::string value = str_arg(a[0], "value");
    // The environment cannot hold a NUL; a value with one is malformed.
    if (value.find('\0') != std::string::npos) return nb::object(nb::int_(1));
    return nb::object(nb::int_(parse_runtime_thread_count(value.c_str())));
  });
}

// Conversion probes for the test suite: the audio and float rules every class relies on.
PyObject* copy_audio(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    Args<1> a("_copy_audio", {"audio"}, 1, args, nargs, kwnames);
    const AudioView view = audio_arg(a[0], "audio");
    float* out = nullptr;
    // The array is sized from the view and out is set to its sample storage, which copy_to then
    // fills. The array is returned only after that, so Python does not see unfilled samples.
    nb::object array = new_audio_array(view.size(), &out);
    view.copy_to(out);
    return array;
  });
}

PyObject* to_f32(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    Args<1> a("_to_f32", {"value"}, 1, args, nargs, kwnames);
    // Widening a 32-bit float to double is exact, so Python sees the result of the narrowing: 0.1
    // comes back as 0.10000000149011612.
    return nb::object(nb::float_(static_cast<double>(float_arg(a[0], "value"))));
  });
}

// Runtime probes for the test suite: tasks that sleep and count how they ended.
std::atomic<std::uint64_t> g_probes_finished{0};
// Both counters are atomic because tasks raise them on runtime threads while _probe_counts reads
// them from Python. They are never reset, so a test has to compare against counts taken
// beforehand.
std::atomic<std::uint64_t> g_probes_cancelled{0};

// A task that leaves a trace of how it ended: run() adds to the finished count, cancel() to the
// cancelled one. It touches no Python objects, so it needs no interpreter lock.
class SleepProbe : public Task {
 public:
  explicit SleepProbe(std::uint32_t ms) : ms_(ms) {}
  void run() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms_));
    // Counted after the sleep, so a task still sleeping appears in neither count.
    g_probes_finished.fetch_add(1);
  }
  void cancel() noexcept override { g_probes_cancelled.fetch_add(1); }

 private:
  std::uint32_t ms_;
};

// Queues the probe and returns without waiting for it; the outcome shows up later in
// _probe_counts.
PyObject* spawn_probe(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    Args<2> a("_spawn_probe", {"milliseconds", "blocking"}, 2, args, nargs, kwnames);
    const auto ms = int_arg<std::uint32_t>(a[0], "milliseconds");
    const bool blocking = bool_arg(a[1], "blocking");
    // Holding a shared pointer keeps the runtime alive through the spawn, even if a shutdown takes
    // it from the slot at the same time.
    std::shared_ptr<Runtime> runtime = current_runtime();
    if (!runtime) raise(PyExc_RuntimeError, "the asynchronous runtime is shut down");
    auto task = std::make_unique<SleepProbe>(ms);
    // Only the chosen branch is evaluated, so the task is moved once. A refusal comes back as
    // False, whereas a runtime that is already gone raises RuntimeError above.
    const bool accepted =
        blocking ? runtime->spawn_blocking(std::move(task)) : runtime->spawn(std::move(task));
    return nb::object(nb::bool_(accepted));
  });
}

PyObject* probe_counts(PyObject*, PyObject*) {
  return guarded([] {
    // The two loads are separate, so while tasks are ending the pair may combine two slightly
    // different moments.
    return nb::object(nb::make_tuple(g_probes_finished.load(), g_probes_cancelled.load()));
  });
}

// Processing pool probes for the test suite.
PyObject* processing_thread_names(PyObject*, PyObject*) {
  return guarded([]() -> nb::object {
    // built() only looks: it returns null before the pool's first use, so asking for the names
    // does not start any threads.
    ProcessingPool* pool = ProcessingPool::built();
    if (pool == nullptr) return nb::none();
    nb::list names;
    for (const std::string& name : pool->thread_names()) names.append(nb::str(name.c_str()));
    return nb::object(names);
  });
}

PyObject* parse_processing_count(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return guarded([&]() -> nb::object {
    Args<1> a("_parse_processing_thread_count", {"value"}, 1, args, nargs, kwnames);
    // As with the runtime's count, None is handed to the parser as a null pointer, meaning the
    // variable is not set.
    if (a[0] == Py_None) return nb::object(nb::int_(parse_processing_thread_count(nullptr)));
    const std::string value = str_arg(a[0], "value");
    // The environment cannot hold a NUL; a value with one is malformed.
    const char* text = value.find('\0') == std::string::npos ? value.c_str() : "";
    // For a value with a NUL the parser still decides the result, on a substitute text, unlike
    // _parse_runtime_thread_count, which answers 1 by itself.
    return nb::object(nb::int_(parse_processing_thread_count(text)));
  });
}

// The function objects keep pointers into this array, so it must have static storage. It is walked
// with a range-based for and has no null entry at the end; adding the usual terminator would
// create a function without a name. Each entry's flags must match its C signature: those using
// METH_FASTCALL with METH_KEYWORDS take four parameters and go through fastcall().
PyMethodDef kFunctions[] = {
    {"get_sdk_version", &get_sdk_version, METH_NOARGS,
     "get_sdk_version()\n--\n\n"
     "Returns the version of the engine library.\n"
     "\n"
     "The engine's version need not equal the version of the Python package.\n"
     "\n"
     "Returns:\n"
     "    str: the engine version (\"unknown\" if it cannot be read as text)."},
    {"get_compatible_model_version", &get_compatible_model_version, METH_NOARGS,
     "get_compatible_model_version()\n--\n\n"
     "Returns the model file format version that this library reads.\n"
     "\n"
     "Model files of any other format version are refused with\n"
     "ModelVersionUnsupportedError.\n"
     "\n"
     "Returns:\n"
     "    int: the compatible model format version."},
    {"set_sdk_id", fastcall(&set_sdk_id), METH_FASTCALL | METH_KEYWORDS,
     "set_sdk_id(id)\n--\n\n"
     "Records which integration layer drives the library.\n"
     "\n"
     "Only the first recorded value counts, and values above 9 are ignored. Every\n"
     "processor, voice activity detector and analyzer constructor records 3 (\"py\") first,\n"
     "so a call has an effect only before the first of them.\n"
     "\n"
     "Args:\n"
     "    id (int): the integration identifier (unsigned 32-bit).\n"
     "\n"
     "Raises:\n"
     "    OverflowError: id is outside the unsigned 32-bit range.\n"
     "    TypeError: id is not an integer."},
    {"_initialize", &initialize, METH_NOARGS,
     "_initialize()\n--\n\n"
     "Builds the asynchronous runtime (once per process), registers the exit hook and loads\n"
     "the exception classes."},
    {"_raise_for_code", fastcall(&raise_for_code), METH_FASTCALL | METH_KEYWORDS,
     "_raise_for_code(code)\n--\n\n"
     "Raises the exception that an engine error code maps to (nothing for 0)."},
    {"_runtime_thread_names", &runtime_thread_names, METH_NOARGS,
     "_runtime_thread_names()\n--\n\n"
     "Full names of the asynchronous runtime's live threads (empty after shutdown)."},
    {"_runtime_worker_count", &runtime_worker_count, METH_NOARGS,
     "_runtime_worker_count()\n--\n\n"
     "Worker threads of the asynchronous runtime, or None when it is shut down."},
    {"_parse_runtime_thread_count", fastcall(&parse_thread_count), METH_FASTCALL | METH_KEYWORDS,
     "_parse_runtime_thread_count(value)\n--\n\n"
     "The worker count that a QEL_NUM_RUNTIME_THREADS value (or None) selects."},
    {"_copy_audio", fastcall(&copy_audio), METH_FASTCALL | METH_KEYWORDS,
     "_copy_audio(audio)\n--\n\n"
     "A contiguous copy of a one-dimensional float32 array, through the audio conversion."},
    {"_spawn_probe", fastcall(&spawn_probe), METH_FASTCALL | METH_KEYWORDS,
     "_spawn_probe(milliseconds, blocking)\n--\n\n"
     "Queues a task that sleeps, on a worker or a blocking thread; False if refused."},
    {"_probe_counts", &probe_counts, METH_NOARGS,
     "_probe_counts()\n--\n\n"
     "(finished, cancelled) counts of the probe tasks."},
    {"_to_f32", fastcall(&to_f32), METH_FASTCALL | METH_KEYWORDS,
     "_to_f32(value)\n--\n\n"
     "A float argument as the module narrows it to 32 bits."},
    {"_processing_thread_names", &processing_thread_names, METH_NOARGS,
     "_processing_thread_names()\n--\n\n"
     "Full names of the processing pool's threads, or None before its first use."},
    {"_parse_processing_thread_count", fastcall(&parse_processing_count),
     METH_FASTCALL | METH_KEYWORDS,
     "_parse_processing_thread_count(value)\n--\n\n"
     "The pool size that a QEL_NUM_THREADS value (or None) selects."},
};

}  // namespace

}  // namespace qel::py

// Runs when the module is imported and only attaches functions, a constant and classes. The
// runtime and the exception classes are not set up here but in _initialize(), which needs the
// finished module because it looks up shutdown_runtime on it.
NB_MODULE(_qel_sdk, m) {
  using namespace qel::py;
  for (PyMethodDef& def : kFunctions) m.attr(def.ml_name) = make_function(&def, m);
  // Attached under the name that initialize() looks up for the exit hook; renaming the one without
  // the other makes initialisation fail with an AttributeError.
  m.attr(kShutdownRuntime.ml_name) = make_function(&kShutdownRuntime, m);
  m.attr("_RUNTIME_THREAD_NAME") = kRuntimeThreadName;
  bind_model(m);
  bind_otel_config(m);
  bind_processor(m);
  bind_processor_async(m);
  bind_vad(m);
  bind_analyzer(m);
  bind_vad_async(m);
  bind_enroller(m);
}
