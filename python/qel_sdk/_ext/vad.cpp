/*
 * Exposes the voice activity detector to Python as a parameter enum, a context type that reads
 * predictions and parameters, and a stream type that is fed audio. The wrappers written here share
 * one path: guarded() runs a lambda that resolves self and the arguments, calls the engine's C
 * function and hands its error code to check() before a result is built. Audio goes in through
 * vad_process, which returns None; the prediction it updates is read separately through a context.
 * bind_vad creates the three types and fills the two globals, so it has to run before a parameter
 * argument can be recognised.
 */
#include "vad.h"

#include <memory>
#include <vector>

#include "convert.h"
#include "enum_type.h"
#include "errors.h"

namespace qel::py {

namespace {

// A non-owning nanobind handle, empty until bind_vad stores the VadContext type in it.
nb::handle g_context_type;
// Null until bind_vad has created the enum type; parameter_arg hands it to enum_arg as the type to
// expect.
PyTypeObject* g_parameter_type = nullptr;

// ---- VadParameter ----

constexpr EnumMember kParameterMembers[] = {
    {QEL_VAD_PARAMETER_SPEECH_HOLD_DURATION, "SpeechHoldDuration"},
    {QEL_VAD_PARAMETER_SENSITIVITY, "Sensitivity"},
    {QEL_VAD_PARAMETER_MINIMUM_SPEECH_DURATION, "MinimumSpeechDuration"},
};

// The numbers in parentheses are the int() values of the members, so they have to stay in step
// with the constants listed in kParameterMembers.
constexpr const char* kParameterDoc =
    "The tunable post-processing parameters of a voice activity detector.\n"
    "\n"
    "Members (class attributes; they cannot be constructed):\n"
    "\n"
    "SpeechHoldDuration (0): seconds, 0.0 to 300 times the model's window length, default\n"
    "    set by the model. How long speech keeps being reported after it stops: once speech\n"
    "    is reported, it stays reported while at least 50 % of the windows of the last\n"
    "    speech_hold_duration * 2 seconds contained speech, so short bursts inside the hold\n"
    "    extend it.\n"
    "Sensitivity (1): probability, 0.0 to 1.0, default set by the model. A window whose\n"
    "    speech probability is above this threshold counts as speech.\n"
    "MinimumSpeechDuration (2): seconds, 0.0 to 1.0, default set by the model. How long\n"
    "    speech must last before it is reported.\n"
    "\n"
    "Durations read back exactly as set; the detector rounds them to whole model windows\n"
    "(10 ms windows give 10 ms steps) only when it applies them.\n"
    "\n"
    "Members print as VadParameter.Sensitivity etc., convert to their value with int() and\n"
    "compare equal to the same member or to an int of the same value. They do not order.";

// Turns a Python argument into the engine's parameter id by matching it against the enum type,
// under the argument name "parameter".
VadParameter parameter_arg(PyObject* obj) { return enum_arg(obj, g_parameter_type, "parameter"); }

// ---- VadContext ----

PyVadContext& self_context(PyObject* self) { return self_as<PyVadContext>(self, "VadContext"); }

PyObject* context_is_speech_detected(PyObject* self, PyObject*) {
  return guarded([&] {
    bool detected = false;
    // The engine answers through the out pointer, so its code is checked first; otherwise the
    // initial false could be returned as if it were a real prediction.
    check(qel_vad_context_is_speech_detected(self_context(self).handle, &detected));
    return nb::object(nb::bool_(detected));
  });
}

PyObject* context_raw_vad_probability(PyObject* self, PyObject*) {
  return guarded([&] {
    float p = 0.0f;
    check(qel_vad_context_get_raw_vad_probability(self_context(self).handle, &p));
    // Python floats are doubles, so the widening is exact, but it makes 32-bit rounding visible:
    // 0.1f shows up as 0.10000000149011612.
    return nb::object(nb::float_(static_cast<double>(p)));
  });
}

PyObject* context_get_prediction_delay(PyObject* self, PyObject*) {
  return guarded([&] {
    std::size_t delay = 0;
    check(qel_vad_context_get_prediction_delay(self_context(self).handle, &delay));
    return nb::object(nb::int_(delay));
  });
}

PyObject* context_reset(PyObject* self, PyObject*) {
  return guarded([&] {
    check(qel_vad_context_reset(self_context(self).handle));
    return nb::none();
  });
}

// Common body of get_parameter() and its deprecated alias, which keeps their results identical. It
// reports failures by throwing, so it has to be called inside guarded().
nb::object read_parameter(PyObject* self, PyObject* parameter) {
  PyVadContext& context = self_context(self);
  const VadParameter id = parameter_arg(parameter);
  float value = 0.0f;
  check(qel_vad_context_get_parameter(context.handle, id, &value));
  return nb::object(nb::float_(static_cast<double>(value)));
}

PyObject* context_get_parameter(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return guarded([&] {
    // One accepted name and one required argument; the wrapper takes it by position or as the
    // keyword "parameter".
    Args<1> a("get_parameter", {"parameter"}, 1, args, nargs, kwnames);
    return read_parameter(self, a[0]);
  });
}

// Checks the call first, warns second and reads last. A call with a wrong argument therefore fails
// with its own error and does not emit a deprecation warning as well.
PyObject* context_parameter(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return guarded([&] {
    Args<1> a("parameter", {"parameter"}, 1, args, nargs, kwnames);
    // The results of this line and the next are dropped on purpose: both run only for their type
    // checks, and read_parameter resolves the same objects again.
    self_context(self);
    parameter_arg(a[0]);
    // PyErr_WarnEx returns nonzero when a warning filter turns the warning into an exception. The
    // Python error is then already set and has to be passed on instead of reading the parameter.
    // Stack level 1 attributes the warning to the Python line that made the call.
    if (PyErr_WarnEx(PyExc_DeprecationWarning,
                     "parameter() is deprecated, use get_parameter() instead", 1) != 0) {
      throw_current_error();
    }
    return read_parameter(self, a[0]);
  });
}

PyObject* context_set_parameter(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return guarded([&] {
    Args<2> a("set_parameter", {"parameter", "value"}, 2, args, nargs, kwnames);
    PyVadContext& context = self_context(self);
    // Resolved before the value, so a call with both arguments wrong reports the parameter.
    const VadParameter id = parameter_arg(a[0]);
    // Narrowed to 32 bits before the engine checks the range.
    const float value = float_arg(a[1], "value");
    // The range check sees the rounded float: 1.00000001 has already become 1.0f here and so
    // counts as exactly 1.0 against an upper limit of 1.0.
    check(qel_vad_context_set_parameter(context.handle, id, value));
    return nb::none();
  });
}

// The flags must match each function's signature: METH_NOARGS functions take two parameters, while
// METH_FASTCALL with METH_KEYWORDS takes four and needs the fastcall() conversion to fit the
// table's pointer type. There is no null terminator because bind_vad walks the array by its size;
// adding one would register an empty entry. The part of each text before the "--" line is the
// signature that CPython shows in help().
PyMethodDef kContextMethods[] = {
    {"is_speech_detected", &context_is_speech_detected, METH_NOARGS,
     "is_speech_detected($self)\n--\n\n"
     "Whether speech is detected, after the hold, minimum-duration and sensitivity rules.\n"
     "\n"
     "The prediction lags its input by get_prediction_delay() samples and does not change\n"
     "while the Vad is not fed. Never waits for processing.\n"
     "\n"
     "Returns:\n"
     "    bool: the post-processed decision (False before any audio and after reset())."},
    {"raw_vad_probability", &context_raw_vad_probability, METH_NOARGS,
     "raw_vad_probability($self)\n--\n\n"
     "The model's speech probability for the most recent window, without post-processing.\n"
     "\n"
     "Returns:\n"
     "    float: 0.0 to 1.0 (0.0 before any audio and after reset())."},
    {"get_prediction_delay", &context_get_prediction_delay, METH_NOARGS,
     "get_prediction_delay($self)\n--\n\n"
     "Samples, at the configured rate, by which the prediction lags its input.\n"
     "\n"
     "It comprises input re-blocking, model processing and buffering. It is not applied to\n"
     "any audio and is independent of ProcessorContext.get_audio_delay().\n"
     "\n"
     "Returns:\n"
     "    int: the delay in samples."},
    {"reset", &context_reset, METH_NOARGS,
     "reset($self)\n--\n\n"
     "Forgets the detector's state. Real-time safe.\n"
     "\n"
     "is_speech_detected() is False and raw_vad_probability() 0.0 at once; the buffers and\n"
     "the network state are cleared at the start of the next process() call. The detector\n"
     "stays initialised."},
    {"get_parameter", fastcall(&context_get_parameter), METH_FASTCALL | METH_KEYWORDS,
     "get_parameter($self, parameter)\n--\n\n"
     "Reads a parameter, exactly as last set (or the model's default). Any thread.\n"
     "\n"
     "Args:\n"
     "    parameter (VadParameter): the parameter (an int is not accepted).\n"
     "\n"
     "Returns:\n"
     "    float: the value.\n"
     "\n"
     "Raises:\n"
     "    TypeError: parameter is not a VadParameter."},
    {"set_parameter", fastcall(&context_set_parameter), METH_FASTCALL | METH_KEYWORDS,
     "set_parameter($self, parameter, value)\n--\n\n"
     "Changes a parameter from any thread; it takes effect at the next process() call.\n"
     "\n"
     "Args:\n"
     "    parameter (VadParameter): the parameter (an int is not accepted).\n"
     "    value (float): the new value, narrowed to 32-bit float.\n"
     "\n"
     "Raises:\n"
     "    ParameterOutOfRangeError: value is outside the parameter's range (NaN included);\n"
     "        the parameter keeps its previous value.\n"
     "    TypeError: parameter is not a VadParameter, or value is not a number."},
    {"parameter", fastcall(&context_parameter), METH_FASTCALL | METH_KEYWORDS,
     "parameter($self, parameter)\n--\n\n"
     "Deprecated alias of get_parameter(); emits a DeprecationWarning, then reads the\n"
     "parameter exactly as get_parameter() does."},
};

// Unlike kVadDoc, this text opens without a signature line, since Python code cannot construct a
// context.
constexpr const char* kContextDoc =
    "Shared access to a voice activity detector's prediction and parameters, for any thread.\n"
    "\n"
    "Obtained from Vad.get_context(); there is no public constructor. All contexts of one Vad\n"
    "see the same detector, and a context stays usable after its Vad is gone (its values then\n"
    "stop changing). Context methods never wait for processing.";

// ---- Vad ----

PyObject* vad_process(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Argument parsing, the borrow, the array check and the raising of errors all need the
  // interpreter lock, so they surround the inner block, which does only plain memory work and the
  // engine call.
  return guarded([&] {
    Args<1> a("process", {"audio"}, 1, args, nargs, kwnames);
    PyVad& vad = self_stream<VadApi>(self);
    // Held until the lambda returns, so it covers the stretch without the interpreter lock. During
    // that time another Python thread can run and call the same detector; the borrow turns that
    // call into a RuntimeError instead of letting two calls share the handle.
    auto borrow = vad.borrow.exclusive();
    const AudioView audio = audio_arg(a[0], "audio");
    // Starts as the error for an uninitialised detector, so skipping the engine call below is
    // enough to report it.
    QelErrorCode code = QEL_NOT_INITIALIZED;
    {
      // No Python object may be touched and no Python error raised until this scope closes.
      nb::gil_scoped_release release;
      // The engine only reads the samples: a contiguous block is passed as it is.
      const float* samples = audio.contiguous();
      // Declared outside the if so that the storage lives until the engine call; inside it,
      // samples would point to freed memory.
      std::vector<float> copy;
      // A null pointer with a nonzero size means the samples are not adjacent. For example,
      // audio[::2] of a 960-sample array has 480 values with gaps between them, which are gathered
      // into a block of 480 floats.
      if (samples == nullptr && audio.size() > 0) {
        copy.resize(audio.size());
        audio.copy_to(copy.data());
        samples = copy.data();
      }
      const float empty = 0.0f;  // an empty array may have no buffer at all
      // Gives the engine a non-null pointer while the length passed stays 0.
      if (samples == nullptr) samples = &empty;
      // The flag is read under the exclusive borrow. When it is false, the handle is not used and
      // code keeps its initial value.
      if (vad.initialized) code = qel_vad_process(vad.handle, samples, audio.size());
    }
    // Placed after the inner block because turning the code into a Python exception needs the
    // interpreter lock again.
    check(code);
    return nb::none();
  });
}

// Only process is written in this namespace; initialize and get_context are the shared stream
// templates instantiated for VadApi. As with kContextMethods, the array has no terminator.
PyMethodDef kVadMethods[] = {
    {"initialize", fastcall(&stream_initialize<VadApi>), METH_FASTCALL | METH_KEYWORDS,
     "initialize($self, config)\n--\n\n"
     "Applies an audio configuration; may be repeated with another one between calls.\n"
     "\n"
     "This allocates memory and is not real-time safe: never call it from an audio thread.\n"
     "ProcessorConfig.optimal(model) gives the most frequent prediction updates. Every\n"
     "initialisation clears the prediction.\n"
     "\n"
     "Args:\n"
     "    config (ProcessorConfig): sample rate, block size and variable-block-size flag.\n"
     "\n"
     "Raises:\n"
     "    AudioConfigUnsupportedError: the configuration is not supported. The detector is\n"
     "        then uninitialised: process() raises NotInitializedError until an\n"
     "        initialisation succeeds.\n"
     "    TypeError: config is not a ProcessorConfig.\n"
     "    RuntimeError: another thread is using the detector (\"Already borrowed\")."},
    {"process", fastcall(&vad_process), METH_FASTCALL | METH_KEYWORDS,
     "process($self, audio)\n--\n\n"
     "Feeds one block of mono audio and updates the prediction; returns nothing.\n"
     "\n"
     "audio is only read, never changed; a contiguous block is used without a copy. The\n"
     "interpreter lock is released while the engine works.\n"
     "\n"
     "Args:\n"
     "    audio (numpy.ndarray): one-dimensional float32 samples, any stride, read-only\n"
     "        allowed. The length must be the configured block size (or, with\n"
     "        variable_block_size, at most that).\n"
     "\n"
     "Raises:\n"
     "    NotInitializedError: the detector has not been initialised.\n"
     "    AudioConfigMismatchError: the length does not fit the configured block size.\n"
     "    TypeError: audio is not a one-dimensional float32 array (no conversion is made).\n"
     "    RuntimeError: another thread is using the detector (\"Already borrowed\")."},
    {"get_context", &stream_get_context<VadApi>, METH_NOARGS,
     "get_context($self)\n--\n\n"
     "A new VadContext reading this detector's prediction and parameters.\n"
     "\n"
     "Returns:\n"
     "    VadContext: usable from any thread, also after the detector is gone.\n"
     "\n"
     "Raises:\n"
     "    RuntimeError: another thread is processing with this detector (\"Already\n"
     "        mutably borrowed\")."},
};

// CPython takes the first line as the constructor's signature only if it starts with the type's
// own name and is followed by the "--" line, so renaming the class means changing it here too.
constexpr const char* kVadDoc =
    "Vad(model, config=None, otel_config=None)\n--\n\n"
    "Voice activity detection on a mono audio stream, block by block, with a dedicated\n"
    "detector model.\n"
    "\n"
    "Feed the detector the unprocessed input block, not the enhanced output of\n"
    "Processor.process(): to detect and enhance, run both on the same block rather than\n"
    "chaining them. The detector never changes the audio; it updates the prediction that\n"
    "get_context() reads from any thread. The prediction lags its input by\n"
    "VadContext.get_prediction_delay() samples. Without config the detector must be\n"
    "initialised (initialize()) before use.\n"
    "\n"
    "Args:\n"
    "    model (Model): a voice activity detector model.\n"
    "    config (ProcessorConfig | None): if given, the detector is initialised with it.\n"
    "    otel_config (OtelConfig | None): telemetry settings for this detector, read once\n"
    "        now; None follows the environment.\n"
    "\n"
    "Raises:\n"
    "    ModelTypeUnsupportedError: the model is not a detector model (an enhancement or\n"
    "        analysis model, for example).\n"
    "    AudioConfigUnsupportedError: config is not supported (nothing is created).\n"
    "    InternalError: the telemetry session identifier holds a NUL character.\n"
    "    TypeError: an argument has the wrong type.\n"
    "\n"
    "Example::\n"
    "\n"
    "    vad = qel_sdk.Vad(model, qel_sdk.ProcessorConfig.optimal(model))\n"
    "    context = vad.get_context()\n"
    "    vad.process(block)\n"
    "    speaking = context.is_speech_detected()";

}  // namespace

void bind_vad(nb::module_& m) {
  // Declared outside the scope below because the methods are added after it has closed.
  nb::handle context_type, vad_type;
  {
    PublicNameScope public_name(m);
    g_parameter_type = make_enum_type("qel_sdk.VadParameter", kParameterDoc, kParameterMembers);
    // Setting the attribute makes the module hold its own reference to the enum type, beside the
    // raw pointer kept in the global.
    m.attr("VadParameter") = nb::handle(reinterpret_cast<PyObject*>(g_parameter_type));
    context_type = nb::class_<PyVadContext>(m, "VadContext", kContextDoc);
    // The stream type gets extra type slots from the shared stream code; the context type above is
    // created without them.
    vad_type = nb::class_<PyVad>(m, "Vad", kVadDoc, nb::type_slots(stream_slots<VadApi>));
  }
  g_context_type = context_type;
  // Iterates by reference so that &def is the address of the static table entry; with a loop copy
  // it would point to a variable that dies after each pass.
  for (PyMethodDef& def : kContextMethods) add_method(context_type, &def);
  for (PyMethodDef& def : kVadMethods) add_method(vad_type, &def);
}

nb::handle VadApi::context_type() { return g_context_type; }

}  // namespace qel::py
