/*
 * Exposes loaded engine models to Python as the Model class, plus a _model_info function for
 * tools. from_file creates the engine handle and places it in a PyModel inside a Python object,
 * whose destructor later releases it. The getters recover the PyModel from self, take a shared
 * borrow and query the engine, with failing codes turned into exceptions by check(). Everything
 * runs inside guarded(), and bind_model attaches the entry points to the module and the class.
 */
#include "model.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "convert.h"
#include "download.h"
#include "errors.h"

namespace qel::py {

namespace {

// Owns an engine handle between its creation and the moment a PyModel takes it over, so an
// exception in that gap does not leak the model.
struct HandleDeleter {
  void operator()(QelModel* h) const { qel_model_destroy(h); }
};
using OwnedHandle = std::unique_ptr<QelModel, HandleDeleter>;

// Text from the engine, or "unknown" when there is none or it is not UTF-8.
nb::object engine_text(const char* s) {
  if (s != nullptr) {
    PyObject* text = PyUnicode_DecodeUTF8(s, static_cast<Py_ssize_t>(std::strlen(s)), "strict");
    if (text != nullptr) return nb::steal(text);
    // Only a decoding failure falls back to "unknown"; another error, such as running out of
    // memory, still reaches the caller.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw_current_error();
    // The decoding error must be cleared, because returning a value to CPython with an error set
    // raises SystemError.
    PyErr_Clear();
  }
  return nb::str("unknown");
}

// CPython has checked the type; an instance made by bypassing from_file holds no handle.
PyModel& self_model(PyObject* self) {
  // Model.__new__(Model), for example, can give an object of the right type whose PyModel was
  // never constructed. Reading its handle would be reading uninitialised memory, so this check has
  // to come before inst_ptr is used.
  if (!nb::inst_ready(self)) raise(PyExc_TypeError, "Model object holds no model");
  return *nb::inst_ptr<PyModel>(self);
}

// Static, so the first parameter is unused and no class is passed in. The instance is allocated as
// PyModel's own type, which means a call through a Python subclass still returns a plain Model.
PyObject* from_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    Args<1> a("from_file", {"path"}, 1, args, nargs, kwnames);
    const PathText path = path_arg(a[0], "path");
    // A NUL would cut the path short in the engine: refuse it here, as the engine refuses
    // paths that are not text.
    if (path.invalid) raise_code(QEL_FILE_PATH_INVALID);
    QelModelHandle raw = nullptr;
    // check() throws on failure, so the code below sees only a successfully created handle. It
    // also reads the engine's detail text, which belongs to the last failed call on this thread,
    // so no other engine call may come between.
    check(qel_model_create_from_file(&raw, path.utf8.c_str()));
    // Takes ownership before the Python allocation below, which can throw.
    OwnedHandle handle(raw);
    nb::object instance = nb::inst_alloc(nb::type<PyModel>());
    if (!instance.is_valid()) throw_current_error();
    // inst_alloc only reserves storage, so the PyModel is built in place. release() hands over the
    // handle and the constructor merely stores it, which leaves exactly one owner.
    new (nb::inst_ptr<PyModel>(instance)) PyModel(handle.release());
    // From here nanobind treats the object as constructed: its destructor will run on collection,
    // and the inst_ready checks in self_model and model_arg will pass. Marking it before the
    // constructor ran would expose an unset handle.
    nb::inst_mark_ready(instance);
    return instance;
  });
}

PyObject* get_id(PyObject* self, PyObject*) {
  return guarded([&] {
    PyModel& model = self_model(self);
    // The borrow is a local, so it is held until the lambda returns and covers both the engine
    // call and the copying of the engine's text into a Python string.
    auto borrow = model.borrow.shared();
    return engine_text(qel_model_get_id(model.handle));
  });
}

PyObject* get_optimal_sample_rate(PyObject* self, PyObject*) {
  return guarded([&] {
    PyModel& model = self_model(self);
    auto borrow = model.borrow.shared();
    uint32_t rate = 0;
    check(qel_model_get_optimal_sample_rate(model.handle, &rate));
    return nb::int_(rate);
  });
}

PyObject* get_optimal_block_size(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return guarded([&] {
    Args<1> a("get_optimal_block_size", {"sample_rate"}, 1, args, nargs, kwnames);
    // The argument is converted before self is examined, so a bad sample_rate is reported first,
    // even on an object that holds no model.
    const auto sample_rate = int_arg<uint32_t>(a[0], "sample_rate");
    PyModel& model = self_model(self);
    auto borrow = model.borrow.shared();
    size_t block_size = 0;
    check(qel_model_get_optimal_block_size(model.handle, sample_rate, &block_size));
    return nb::int_(block_size);
  });
}

// Collects a description for tools in one dict. A failing query raises and no partial dict is
// returned; the arena measurement near the end is the exception, as two of its failures are
// reported as data.
PyObject* model_info(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    Args<1> a("_model_info", {"model"}, 1, args, nargs, kwnames);
    PyModel& model = model_arg(a[0], "model");
    // One borrow spans all the queries, so the whole description is read under it.
    auto borrow = model.borrow.shared();
    uint32_t kind = 0, network_kind = 0;
    size_t linear = 0, stack = 0, heap = 0;
    check(qel_model_get_kind(model.handle, &kind));
    check(qel_model_get_network_kind(model.handle, &network_kind));
    check(qel_model_get_arena_sizes(model.handle, &linear, &stack, &heap));
    uint64_t weights = 0;
    size_t config_len = 0;
    check(qel_model_get_weight_count(model.handle, &weights));
    // First of two calls: with no buffer and a capacity of 0 it only reports the length, which
    // sizes the string for the second call.
    check(qel_model_get_network_config(model.handle, nullptr, 0, &config_len));
    std::string config(config_len, '\0');
    // The capacity counts the terminator and the length does not: for a config of 20 characters,
    // 21 is passed. The extra byte is the string's own terminating null at data()[size()], which
    // may be overwritten only with another null.
    check(qel_model_get_network_config(model.handle, config.data(), config_len + 1, &config_len));
    nb::dict info;
    info["kind"] = kind;
    info["network_kind"] = network_kind;
    info["arena_sizes"] = nb::make_tuple(linear, stack, heap);
    // The size is passed explicitly, so the text is not cut at an embedded null.
    info["network_config"] = nb::str(config.c_str(), config.size());
    info["weights"] = weights;
    // What the engine allocates per processor; None where it cannot run the network yet.
    size_t need_linear = 0, need_stack = 0, need_heap = 0;
    // The code is kept rather than passed to check(), because not every failure here should raise.
    const QelErrorCode measured =
        qel_model_measure_arena_sizes(model.handle, &need_linear, &need_stack, &need_heap);
    // Both keys start as None so that callers find them in each returned dict. Success fills only
    // needed_arena_sizes and an invalid network fills only arena_problem.
    info["needed_arena_sizes"] = nb::none();
    info["arena_problem"] = nb::none();
    if (measured == QEL_SUCCESS) {
      info["needed_arena_sizes"] = nb::make_tuple(need_linear, need_stack, need_heap);
    } else if (measured == QEL_MODEL_INVALID) {
      // The network cannot run; say why instead of failing the whole description.
      info["arena_problem"] = nb::str(qel_get_last_error_detail());
    } else if (measured != QEL_MODEL_TYPE_UNSUPPORTED) {
      // Reached for codes other than success, invalid model and unsupported type. An unsupported
      // type raises nothing and leaves both keys None.
      check(measured);
    }
    return nb::object(info);
  });
}

constexpr const char* kModelDoc =
    "A loaded model: the high-level, memory-managed wrapper of a .qelmodel file.\n"
    "\n"
    "A model is loaded once and may serve any number of processors, voice activity\n"
    "detectors and analyzers at the same time. Each of them keeps the model data alive on\n"
    "its own, so the Model may be deleted while they are still in use. The engine's model is\n"
    "released when the object is garbage-collected. There is no public constructor: use\n"
    "Model.from_file.\n"
    "\n"
    "Example::\n"
    "\n"
    "    model = qel_sdk.Model.from_file(\"speech.qelmodel\")\n"
    "    config = qel_sdk.ProcessorConfig.optimal(model)\n"
    "    processor = qel_sdk.Processor(model)\n"
    "    processor.initialize(config)\n";

// CPython's function objects keep a pointer to their PyMethodDef, so these definitions are static
// rather than local. The flags tell CPython the real signature of from_file, which takes four
// parameters; the cast through void (*)() only fits it into the ml_meth field. Flags and signature
// must change together.
PyMethodDef kFromFile = {
    "from_file", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&from_file)),
    METH_FASTCALL | METH_KEYWORDS,
    "from_file(path)\n--\n\n"
    "Loads a model from a .qelmodel file.\n"
    "\n"
    "Args:\n"
    "    path (str | os.PathLike): the model file. Bytes of the file name that are not\n"
    "        valid UTF-8 are replaced by U+FFFD.\n"
    "\n"
    "Returns:\n"
    "    Model: the loaded model.\n"
    "\n"
    "Raises:\n"
    "    FileSystemError: the file cannot be opened, queried or mapped.\n"
    "    ModelInvalidError: the file is not a valid model container.\n"
    "    ModelVersionUnsupportedError: the container's format version is not the one this\n"
    "        library reads (see get_compatible_model_version).\n"
    "    FilePathInvalidError: the path contains a NUL character.\n"
    "    TypeError: path is neither str nor path-like."};

// METH_NOARGS functions already have the PyCFunction signature, so no cast is needed; CPython
// passes null as the second argument.
PyMethodDef kGetId = {"get_id", &get_id, METH_NOARGS,
                      "get_id($self)\n--\n\n"
                      "Returns the model identifier.\n"
                      "\n"
                      "Returns:\n"
                      "    str: the identifier stored in the model file (\"unknown\" if it\n"
                      "    cannot be read as text)."};

PyMethodDef kGetOptimalSampleRate = {
    "get_optimal_sample_rate", &get_optimal_sample_rate, METH_NOARGS,
    "get_optimal_sample_rate($self)\n--\n\n"
    "Returns the model's native sample rate in Hz.\n"
    "\n"
    "Each model is trained for one sample rate, which bounds the frequency range it\n"
    "enhances: a model trained at 8 kHz only enhances up to 4 kHz. Audio at any sample rate\n"
    "may be processed. With an enhancement level below 1.0 the enhanced signal is blended\n"
    "with the unprocessed input, which keeps the full spectrum of the input.\n"
    "\n"
    "When the processing rate differs from the native rate the optimal block size changes\n"
    "(see get_optimal_block_size); the output delay stays constant as long as the optimal\n"
    "block size for that rate is used.\n"
    "\n"
    "Returns:\n"
    "    int: the native sample rate in Hz."};

// The keyword name appears both in this text signature and in the Args list of the function. Only
// the Args list affects parsing, so a rename has to be made in both places.
PyMethodDef kGetOptimalBlockSize = {
    "get_optimal_block_size",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&get_optimal_block_size)),
    METH_FASTCALL | METH_KEYWORDS,
    "get_optimal_block_size($self, sample_rate)\n--\n\n"
    "Returns the optimal number of samples per processing call at a sample rate.\n"
    "\n"
    "Blocks of the optimal size avoid internal buffering; any other block size adds\n"
    "buffering latency on top of the model's base delay. Each model works on a fixed time\n"
    "window, so the size scales with the rate: a 10 ms window is 480 samples at 48 kHz and\n"
    "160 samples at 16 kHz.\n"
    "\n"
    "Args:\n"
    "    sample_rate (int): the processing sample rate in Hz (unsigned 32-bit).\n"
    "\n"
    "Returns:\n"
    "    int: the optimal block size in samples.\n"
    "\n"
    "Raises:\n"
    "    OverflowError: sample_rate is outside the unsigned 32-bit range.\n"
    "    TypeError: sample_rate is not an integer."};

PyMethodDef kModelInfo = {
    "_model_info", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&model_info)),
    METH_FASTCALL | METH_KEYWORDS,
    "_model_info(model)\n--\n\n"
    "Kind, network kind, declared and needed arena sizes (linear, stack, heap), network "
    "configuration and weight count of a model, for tools."};

}  // namespace

void bind_model(nb::module_& m) {
  nb::handle cls;
  {
    // The inner block limits this scope to the creation of the class; the methods and _model_info
    // are added after it has ended.
    PublicNameScope public_name(m);
    cls = nb::class_<PyModel>(m, "Model", kModelDoc);
  }
  add_static_method(cls, &kFromFile);
  bind_download(m, cls);
  add_method(cls, &kGetId);
  add_method(cls, &kGetOptimalSampleRate);
  add_method(cls, &kGetOptimalBlockSize);
  // Attached to the module and not to the class, so it takes the model as an ordinary argument and
  // checks it with model_arg.
  m.attr("_model_info") = make_function(&kModelInfo, m);
}

PyModel& model_arg(PyObject* obj, const char* name) {
  // The type test comes first because inst_ready is meaningful only for nanobind instances. An
  // object of the right type that was never constructed is refused as well, with the same message.
  if (!nb::isinstance<PyModel>(obj) || !nb::inst_ready(obj)) {
    raise(PyExc_TypeError, "argument '%s': expected Model, got %s", name, Py_TYPE(obj)->tp_name);
  }
  // A reference into the Python object, not a copy: it is valid only while the caller keeps obj
  // alive, as the argument array does during a call.
  return *nb::inst_ptr<PyModel>(obj);
}

}  // namespace qel::py
