/*
 * Exposes audio configuration, tunable parameters, shared contexts and block-by-block enhancement
 * to Python on top of the engine's C interface. bind_processor creates the types, stores them in
 * file-level globals and then attaches the method tables, so it has to run before anything that
 * reads those globals, such as ProcessorConfig.optimal() or a ProcessorParameter argument check. A
 * Python call enters through a C function whose body runs inside guarded or guarded_set, converts
 * its arguments, calls the engine and hands the result code to check, which throws the matching
 * exception. Processing holds the processor's exclusive borrow while the interpreter lock is
 * released; context and voiceprint calls take no borrow and can overlap it.
 */
#include "processor.h"

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "convert.h"
#include "enum_type.h"
#include "errors.h"
#include "model.h"
#include "otel_config.h"

namespace qel::py {

namespace {

// The classes, kept for building instances from C++ (they are immortal).
nb::handle g_context_type;
// Filled by bind_processor. config_optimal builds its result from this handle because a static
// method is not told which class it was called on, so calling it through a subclass still gives a
// plain ProcessorConfig. config_new, by contrast, uses the type it is passed.
nb::handle g_config_type;

// One text for reading and for setting: read_parameter and context_set_parameter both emit it.
constexpr const char* kVoiceGainWarning =
    "ProcessorParameter.VoiceGain is deprecated and has no effect";
constexpr const char* kParameterAliasWarning =
    "parameter() is deprecated, use get_parameter() instead";

// PyErr_WarnEx returns non-zero when the warning filters turn the warning into an exception. That
// pending exception is then thrown, so the caller stops before it reads or changes anything. Stack
// level 1 attributes the warning to the Python line that made the call.
void warn_deprecated(const char* message) {
  if (PyErr_WarnEx(PyExc_DeprecationWarning, message, 1) != 0) throw_current_error();
}

// ---- ProcessorConfig ----

PyProcessorConfig& self_config(PyObject* self) {
  return self_as<PyProcessorConfig>(self, "ProcessorConfig");
}

// Converts in argument order, so the first bad argument decides the error. Only type and integer
// width matter here: a sample rate of 1 is stored as it is, and the engine judges it when the
// configuration is applied.
AudioConfig audio_config_values(PyObject* sample_rate, PyObject* block_size, PyObject* variable) {
  AudioConfig c;
  c.sample_rate = int_arg<std::uint32_t>(sample_rate, "sample_rate");
  c.block_size = int_arg<std::size_t>(block_size, "block_size");
  c.variable_block_size = variable == nullptr ? false : bool_arg(variable, "variable_block_size");
  return c;
}

// All construction happens in tp_new, so an instance never exists without its values. Passing
// `type` on, rather than the stored class, lets a subclass get an instance of itself.
PyObject* config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    // The order must match the format string below: two required objects, then one optional. The
    // null entry ends the list for the parser.
    static const char* keywords[] = {"sample_rate", "block_size", "variable_block_size", nullptr};
    PyObject* sample_rate = nullptr;
    PyObject* block_size = nullptr;
    PyObject* variable = nullptr;
    // An omitted optional argument leaves its pointer untouched. ProcessorConfig(16000, 160)
    // therefore reaches audio_config_values with `variable` still null, which becomes false. The
    // pointers are borrowed from args and kwargs and need no release.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:ProcessorConfig",
                                     const_cast<char**>(keywords), &sample_rate, &block_size,
                                     &variable)) {
      throw_current_error();
    }
    // Conversion is finished before the instance is made, so a bad argument leaves no partly built
    // object behind.
    const AudioConfig value = audio_config_values(sample_rate, block_size, variable);
    return make_instance<PyProcessorConfig>(nb::handle(reinterpret_cast<PyObject*>(type)),
                                            PyProcessorConfig{value});
  });
}

PyObject* config_repr(PyObject* self) {
  return guarded([&] {
    const AudioConfig& c = self_config(self).value;
    // The flag is written in lower case, unlike Python's own True and False:
    // ProcessorConfig(sample_rate=16000, block_size=160, variable_block_size=false).
    const std::string text = "ProcessorConfig(sample_rate=" + std::to_string(c.sample_rate) +
                             ", block_size=" + std::to_string(c.block_size) +
                             ", variable_block_size=" + (c.variable_block_size ? "true" : "false") +
                             ")";
    return nb::object(nb::str(text.c_str(), text.size()));
  });
}

PyObject* get_sample_rate(PyObject* self, void*) {
  return guarded([&] { return nb::object(nb::int_(self_config(self).value.sample_rate)); });
}

int set_sample_rate(PyObject* self, PyObject* value, void*) {
  // Python calls a setter with a null value for `del config.sample_rate`. This has to be caught
  // before the conversion below uses the pointer, and -1 is how a setter reports failure.
  if (refuse_delete(value)) return -1;
  return guarded_set([&] {
    // Converted into a local first, then stored: when the conversion throws, the configuration
    // keeps its previous rate.
    const auto v = int_arg<std::uint32_t>(value, "sample_rate");
    self_config(self).value.sample_rate = v;
  });
}

PyObject* get_block_size(PyObject* self, void*) {
  return guarded([&] { return nb::object(nb::int_(self_config(self).value.block_size)); });
}

int set_block_size(PyObject* self, PyObject* value, void*) {
  if (refuse_delete(value)) return -1;
  return guarded_set([&] {
    // The target type is std::size_t, so the largest accepted size follows the platform's machine
    // word, while the sample rate is held to 32 bits everywhere.
    const auto v = int_arg<std::size_t>(value, "block_size");
    self_config(self).value.block_size = v;
  });
}

PyObject* get_variable_block_size(PyObject* self, void*) {
  return guarded(
      [&] { return nb::object(nb::bool_(self_config(self).value.variable_block_size)); });
}

int set_variable_block_size(PyObject* self, PyObject* value, void*) {
  if (refuse_delete(value)) return -1;
  return guarded_set([&] {
    const bool v = bool_arg(value, "variable_block_size");
    self_config(self).value.variable_block_size = v;
  });
}

// Fills in whatever the caller left open by asking the model. Given values are taken as they are:
// with both a rate and a block size supplied, the engine is not asked at all and only the model
// argument's type matters.
PyObject* config_optimal(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    // The 1 is the number of required arguments. The other three entries are null when the caller
    // omits them, which is why each is tested before use.
    Args<4> a("optimal", {"model", "sample_rate", "block_size", "variable_block_size"}, 1, args,
              nargs, kwnames);
    PyModel& model = model_arg(a[0], "model");
    // An omitted argument and an explicit None mean the same for the rate and the block size. The
    // flag further down makes no such exception: only omission gives false, and None goes to
    // bool_arg like any other object.
    const bool has_rate = a[1] != nullptr && a[1] != Py_None;
    const bool has_block = a[2] != nullptr && a[2] != Py_None;
    AudioConfig c;
    if (has_rate) c.sample_rate = int_arg<std::uint32_t>(a[1], "sample_rate");
    if (has_block) c.block_size = int_arg<std::size_t>(a[2], "block_size");
    c.variable_block_size = a[3] == nullptr ? false : bool_arg(a[3], "variable_block_size");
    // Taken once the arguments are converted and held to the end of the lambda, so one shared
    // borrow covers both engine queries on the model handle.
    auto borrow = model.borrow.shared();
    // The rate must be settled before the block size, because the second query takes it as input.
    // optimal(model, 16000) skips this query and asks for the block size at 16000; optimal(model,
    // block_size=512) asks for the native rate here and keeps 512.
    if (!has_rate) check(qel_model_get_optimal_sample_rate(model.handle, &c.sample_rate));
    // A custom rate gets the block size that matches it.
    if (!has_block) {
      check(qel_model_get_optimal_block_size(model.handle, c.sample_rate, &c.block_size));
    }
    return make_instance<PyProcessorConfig>(g_config_type, PyProcessorConfig{c});
  });
}

// Python's attribute descriptors point at these rows instead of copying them, so the table needs
// static storage. The all-null row marks its end.
PyGetSetDef kConfigGetSet[] = {
    {"sample_rate", &get_sample_rate, &set_sample_rate, "Sample rate in Hz (8000 - 192000)",
     nullptr},
    {"block_size", &get_block_size, &set_block_size,
     "Number of samples provided to each processing call. A block size other than the\n"
     "model's optimal one for the sample rate increases latency.",
     nullptr},
    {"variable_block_size", &get_variable_block_size, &set_variable_block_size,
     "Allows calls shorter than block_size at the cost of added latency.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Calling the class runs tp_new and then tp_init with the same arguments. config_new has already
// used them, so tp_init is given a function of its own that is not meant to build anything. The
// zero row ends the list.
PyType_Slot kConfigSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&config_new)},
    {Py_tp_init, reinterpret_cast<void*>(&no_init)},
    {Py_tp_repr, reinterpret_cast<void*>(&config_repr)},
    {Py_tp_getset, kConfigGetSet},
    {0, nullptr},
};

// The first line, up to the "--" and the blank line, is what Python takes out as the signature
// shown by help() and inspect; the docstring proper starts after it. Keep that exact layout and
// keep the defaults in step with config_new.
constexpr const char* kConfigDoc =
    "ProcessorConfig(sample_rate, block_size, variable_block_size=False)\n--\n\n"
    "Audio configuration: sample rate, block size and whether blocks may be shorter.\n"
    "\n"
    "The configuration is passed to Processor.initialize(), Vad.initialize() and\n"
    "Collector.initialize(). Start from ProcessorConfig.optimal(), which picks the model's\n"
    "native sample rate and the block size without extra latency. Audio is always mono.\n"
    "\n"
    "Nothing is validated here: the engine checks the values when the configuration is\n"
    "applied.\n"
    "\n"
    "Args:\n"
    "    sample_rate (int): sample rate in Hz (unsigned 32-bit; the engine accepts 8000 to\n"
    "        192000).\n"
    "    block_size (int): samples per processing call (unsigned machine word).\n"
    "    variable_block_size (bool): allow calls with fewer than block_size samples, at the\n"
    "        cost of added latency.";

// Stands apart from the method tables because it is attached with add_static_method. For the same
// reason its signature line has no $self, and config_optimal ignores its first parameter.
PyMethodDef kOptimal = {
    "optimal", fastcall(&config_optimal), METH_FASTCALL | METH_KEYWORDS,
    "optimal(model, sample_rate=None, block_size=None, variable_block_size=False)\n--\n\n"
    "The configuration a model works best with.\n"
    "\n"
    "Args:\n"
    "    model (Model): the model.\n"
    "    sample_rate (int | None): the processing rate; None selects the model's native\n"
    "        rate.\n"
    "    block_size (int | None): samples per call; None selects the model's optimal block\n"
    "        size at the chosen sample rate, so a custom rate gets its matching size.\n"
    "    variable_block_size (bool): allow shorter calls, at the cost of added latency.\n"
    "\n"
    "Returns:\n"
    "    ProcessorConfig: the configuration (not validated).\n"
    "\n"
    "Raises:\n"
    "    TypeError: model is not a Model, or an argument has the wrong type.\n"
    "    OverflowError: sample_rate or block_size is out of range."};

// ---- ProcessorParameter ----

constexpr EnumMember kParameterMembers[] = {
    {static_cast<std::uint32_t>(ProcessorParameterId::Bypass), "Bypass"},
    {static_cast<std::uint32_t>(ProcessorParameterId::EnhancementLevel), "EnhancementLevel"},
    {static_cast<std::uint32_t>(ProcessorParameterId::VoiceGain), "VoiceGain"},
};

// Set in bind_processor and used by processor_parameter_arg to recognise members. The type is
// immortal, so a plain pointer without a reference of its own is enough.
PyTypeObject* g_parameter_type = nullptr;

constexpr const char* kParameterDoc =
    "The tunable parameters of a processor.\n"
    "\n"
    "Members (class attributes; they cannot be constructed):\n"
    "\n"
    "Bypass (0): 0.0 to 1.0, default 0.0. 0.0 processes normally; any value above 0 passes\n"
    "    the input through unchanged but still delayed by the processing latency, so that\n"
    "    switching enhancement on and off causes no clicks or timing shifts.\n"
    "EnhancementLevel (1): 0.0 to 1.0, default set by the engine. Strength of enhancement:\n"
    "    depending on the model it controls how aggressively noise (and, for speaker-focus\n"
    "    models, competing speech) is suppressed, or how much of the enhanced signal is\n"
    "    mixed back.\n"
    "VoiceGain (2): deprecated and without effect. Documented as 0.1 to 4.0, linear\n"
    "    amplitude (gain in dB = 20*log10(value)), default 1.0. Setting it changes nothing\n"
    "    and reading it returns 1.0; both emit a DeprecationWarning.\n"
    "\n"
    "Members print as ProcessorParameter.Bypass etc., convert to their value with int() and\n"
    "compare equal to the same member or to an int of the same value. They do not order.";

// ---- ProcessorContext ----

PyProcessorContext& self_context(PyObject* self) {
  return self_as<PyProcessorContext>(self, "ProcessorContext");
}

// Shared by get_parameter() and its deprecated alias. VoiceGain is answered here and never reaches
// the engine: it reads 1.0 whatever was set before, unless the warning itself is turned into an
// exception.
float read_parameter(PyProcessorContext& context, ProcessorParameterId id) {
  if (id == ProcessorParameterId::VoiceGain) {
    warn_deprecated(kVoiceGainWarning);
    return 1.0f;
  }
  float value = 0.0f;
  check(qel_processor_context_get_parameter(context.handle, static_cast<ProcessorParameter>(id),
                                            &value));
  return value;
}

PyObject* context_reset(PyObject* self, PyObject*) {
  return guarded([&] {
    // No borrow is taken, so a reset can be requested while another thread is inside process().
    check(qel_processor_context_reset(self_context(self).handle));
    return nb::none();
  });
}

PyObject* context_get_parameter(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return guarded([&] {
    Args<1> a("get_parameter", {"parameter"}, 1, args, nargs, kwnames);
    PyProcessorContext& context = self_context(self);
    const ProcessorParameterId id = processor_parameter_arg(a[0], "parameter");
    // Widening to double is exact, so the rounding of the 32-bit value becomes visible in Python:
    // a stored 0.1 reads as 0.10000000149011612. Compare with a tolerance, not for equality.
    return nb::object(nb::float_(static_cast<double>(read_parameter(context, id))));
  });
}

PyObject* context_parameter(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return guarded([&] {
    Args<1> a("parameter", {"parameter"}, 1, args, nargs, kwnames);
    PyProcessorContext& context = self_context(self);
    const ProcessorParameterId id = processor_parameter_arg(a[0], "parameter");
    // Comes after the argument check, so a wrong type raises TypeError without a warning. Asking
    // for VoiceGain through this alias warns twice: here for the method, then in read_parameter
    // for the parameter.
    warn_deprecated(kParameterAliasWarning);
    return nb::object(nb::float_(static_cast<double>(read_parameter(context, id))));
  });
}

PyObject* context_set_parameter(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return guarded([&] {
    Args<2> a("set_parameter", {"parameter", "value"}, 2, args, nargs, kwnames);
    PyProcessorContext& context = self_context(self);
    const ProcessorParameterId id = processor_parameter_arg(a[0], "parameter");
    // Narrowed to 32 bits before the engine checks the range.
    const float value = float_arg(a[1], "value");
    // Tested after the value is converted, so a non-number still raises TypeError for VoiceGain.
    // Its range is not checked, though: 100.0 is accepted, warned about and dropped, because the
    // engine call that checks ranges is never made.
    if (id == ProcessorParameterId::VoiceGain) {
      warn_deprecated(kVoiceGainWarning);
      return nb::none();
    }
    check(qel_processor_context_set_parameter(context.handle, static_cast<ProcessorParameter>(id),
                                              value));
    return nb::none();
  });
}

PyObject* context_get_audio_delay(PyObject* self, PyObject*) {
  return guarded([&] {
    std::size_t delay = 0;
    check(qel_processor_context_get_audio_delay(self_context(self).handle, &delay));
    return nb::object(nb::int_(delay));
  });
}

// There is no null end row: bind_processor walks the array by its size and would hand such a row
// to add_method as if it were a method.
PyMethodDef kContextMethods[] = {
    {"reset", &context_reset, METH_NOARGS,
     "reset($self)\n--\n\n"
     "Clears all enhancement state and buffers; the configuration is kept.\n"
     "\n"
     "The reset is carried out at the start of the next processing call. Real-time safe:\n"
     "call it when the stream is interrupted or on a seek."},
    {"get_parameter", fastcall(&context_get_parameter), METH_FASTCALL | METH_KEYWORDS,
     "get_parameter($self, parameter)\n--\n\n"
     "Reads a parameter. May be called from any thread, also during processing.\n"
     "\n"
     "Args:\n"
     "    parameter (ProcessorParameter): the parameter (an int is not accepted).\n"
     "\n"
     "Returns:\n"
     "    float: the value. Bypass reads 1.0 when on and 0.0 when off; VoiceGain always\n"
     "    reads 1.0 and emits a DeprecationWarning.\n"
     "\n"
     "Raises:\n"
     "    TypeError: parameter is not a ProcessorParameter."},
    {"set_parameter", fastcall(&context_set_parameter), METH_FASTCALL | METH_KEYWORDS,
     "set_parameter($self, parameter, value)\n--\n\n"
     "Changes a parameter. May be called from any thread, also during processing; the\n"
     "processor picks the value up at its next call.\n"
     "\n"
     "Args:\n"
     "    parameter (ProcessorParameter): the parameter (an int is not accepted).\n"
     "    value (float): the new value, narrowed to 32-bit float. Bypass and\n"
     "        EnhancementLevel take 0.0 to 1.0; any Bypass value above 0 switches bypass on.\n"
     "        VoiceGain is deprecated: setting it changes nothing and emits a\n"
     "        DeprecationWarning.\n"
     "\n"
     "Raises:\n"
     "    ParameterOutOfRangeError: value is outside the parameter's range (NaN included);\n"
     "        the parameter keeps its previous value.\n"
     "    TypeError: parameter is not a ProcessorParameter, or value is not a number."},
    {"parameter", fastcall(&context_parameter), METH_FASTCALL | METH_KEYWORDS,
     "parameter($self, parameter)\n--\n\n"
     "Deprecated alias of get_parameter(); emits a DeprecationWarning, then reads the\n"
     "parameter exactly as get_parameter() does."},
    {"get_audio_delay", &context_get_audio_delay, METH_NOARGS,
     "get_audio_delay($self)\n--\n\n"
     "The complete end-to-end latency of the processor, in samples at its configured rate.\n"
     "\n"
     "Before the first initialisation this is the base delay at the model's native rate\n"
     "with its optimal block size; afterwards it is the delay of the actual configuration,\n"
     "including the extra buffering of a non-optimal block size. In milliseconds:\n"
     "delay_samples * 1000 / sample_rate. It does not include the delay of a voice activity\n"
     "detector.\n"
     "\n"
     "Returns:\n"
     "    int: the delay in samples."},
};

// Has no signature line at its head, unlike the two constructible classes, because contexts come
// from Processor.get_context().
constexpr const char* kContextDoc =
    "Shared access to a processor's parameters, reset and latency, for any thread.\n"
    "\n"
    "Obtained from Processor.get_context(); there is no public constructor. Any number of\n"
    "contexts may exist for one processor, all seeing the same state, and a context stays\n"
    "usable after its processor is gone. Context methods do not borrow the processor, so\n"
    "they may be called while another thread processes audio.";

// ---- Processor ----

PyObject* processor_process(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return guarded([&] {
    Args<1> a("process", {"audio"}, 1, args, nargs, kwnames);
    PyProcessor& processor = self_stream<ProcessorApi>(self);
    // Claimed before the audio is even looked at and held until the lambda ends. The interpreter
    // lock alone would not keep other Python threads off this processor, since it is given up
    // during the engine call below.
    auto borrow = processor.borrow.exclusive();
    const AudioView audio = audio_arg(a[0], "audio");
    // The one copy: the new array is the engine's in-place buffer and the result.
    float* samples = nullptr;
    // Allocation and copy both happen while the interpreter lock is held: creating an array needs
    // it, and after the release other Python threads may run and write to the caller's array. The
    // engine only ever sees the private copy.
    nb::object result = new_audio_array(audio.size(), &samples);
    audio.copy_to(samples);
    float empty = 0.0f;  // an empty array may have no buffer at all
    // With a length of 0 the engine still gets a valid address, so it judges the call by its
    // length and not by a null pointer.
    if (samples == nullptr) samples = &empty;
    // Doubles as the result for a processor without a configuration: when `initialized` is false
    // the engine is not called, and this starting value makes check raise NotInitializedError.
    QelErrorCode code = QEL_NOT_INITIALIZED;
    {
      // Nothing in this scope may touch a Python object or throw a Python error. A failure is
      // carried out in `code`, and the lock is taken again when the scope closes.
      nb::gil_scoped_release release;
      if (processor.initialized)
        code = qel_processor_process(processor.handle, samples, audio.size());
    }
    // Has to stay outside the scope above, because building the exception needs the interpreter
    // lock, and on this same thread, because the engine's error detail belongs to the thread whose
    // call failed. When it throws, the new array is discarded.
    check(code);
    return result;
  });
}

// Neither voiceprint call borrows the processor: the engine lets a control thread set and read
// the voiceprint while another thread processes.
PyObject* processor_set_voiceprint(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  return guarded([&] {
    return set_processor_voiceprint(self_stream<ProcessorApi>(self).handle, args, nargs, kwnames);
  });
}

PyObject* processor_get_voiceprint(PyObject* self, void*) {
  return guarded([&] { return processor_voiceprint(self_stream<ProcessorApi>(self).handle); });
}

// The null setter makes the property read-only. Changing the voiceprint goes through
// set_voiceprint(), which can copy and check the values.
PyGetSetDef kVoiceprintProperty = {"voiceprint", &processor_get_voiceprint, nullptr, kVoiceprintDoc,
                                   nullptr};

// Walked by size like kContextMethods, so it has no end row either. initialize and get_context are
// instances of shared stream templates, with ProcessorApi supplying the parts specific to this
// class.
PyMethodDef kProcessorMethods[] = {
    {"initialize", fastcall(&stream_initialize<ProcessorApi>), METH_FASTCALL | METH_KEYWORDS,
     "initialize($self, config)\n--\n\n"
     "Applies an audio configuration; may be repeated with another one at any time\n"
     "between processing calls.\n"
     "\n"
     "This allocates memory: never call it from an audio thread.\n"
     "\n"
     "Args:\n"
     "    config (ProcessorConfig): sample rate, block size and variable-block-size flag.\n"
     "\n"
     "Raises:\n"
     "    AudioConfigUnsupportedError: the sample rate is outside 8000 to 192000 Hz or the\n"
     "        block size is 0. The processor is then uninitialised: process() raises\n"
     "        NotInitializedError until an initialisation succeeds.\n"
     "    TypeError: config is not a ProcessorConfig.\n"
     "    RuntimeError: another thread is using the processor (\"Already borrowed\")."},
    {"process", fastcall(&processor_process), METH_FASTCALL | METH_KEYWORDS,
     "process($self, audio)\n--\n\n"
     "Enhances one block of mono audio and returns it as a new array.\n"
     "\n"
     "The samples are copied once, in order, into the array that is returned; the engine\n"
     "works on that copy in place, so audio itself is never written. The output is delayed\n"
     "by the latency that ProcessorContext.get_audio_delay() reports. The interpreter lock\n"
     "is released while the engine works.\n"
     "\n"
     "Args:\n"
     "    audio (numpy.ndarray): one-dimensional float32 samples, any stride, read-only\n"
     "        allowed. The length must be the configured block size (or, with\n"
     "        variable_block_size, at most that).\n"
     "\n"
     "Returns:\n"
     "    numpy.ndarray: the enhanced samples, float32, same length as audio.\n"
     "\n"
     "Raises:\n"
     "    NotInitializedError: the processor has not been initialised.\n"
     "    AudioConfigMismatchError: the length does not fit the configured block size.\n"
     "    TypeError: audio is not a one-dimensional float32 array (no conversion is made).\n"
     "    RuntimeError: another thread is using the processor (\"Already borrowed\")."},
    {"set_voiceprint", fastcall(&processor_set_voiceprint), METH_FASTCALL | METH_KEYWORDS,
     kSetVoiceprintDoc},
    {"get_context", &stream_get_context<ProcessorApi>, METH_NOARGS,
     "get_context($self)\n--\n\n"
     "A new ProcessorContext sharing this processor's parameters, reset and latency.\n"
     "\n"
     "Returns:\n"
     "    ProcessorContext: usable from any thread, also after the processor is gone.\n"
     "\n"
     "Raises:\n"
     "    RuntimeError: another thread is processing with this processor (\"Already\n"
     "        mutably borrowed\")."},
};

constexpr const char* kProcessorDoc =
    "Processor(model, config=None, otel_config=None)\n--\n\n"
    "Real-time speech enhancement of a mono audio stream, block by block.\n"
    "\n"
    "Several processors may run side by side on different streams, or be swapped at run\n"
    "time. Without config the processor must be initialised (initialize()) before use. The\n"
    "processor keeps the model data alive on its own, so the Model may be deleted first.\n"
    "\n"
    "Args:\n"
    "    model (Model): an enhancement model, a target-speaker model (see\n"
    "        set_voiceprint()) or a bypass (identity) model.\n"
    "    config (ProcessorConfig | None): if given, the processor is initialised with it.\n"
    "    otel_config (OtelConfig | None): telemetry settings for this processor, read once\n"
    "        now; None follows the environment.\n"
    "\n"
    "Raises:\n"
    "    ModelTypeUnsupportedError: the model is of another kind (detector, analysis, ...).\n"
    "    AudioConfigUnsupportedError: config is not supported (nothing is created).\n"
    "    InternalError: the telemetry session identifier holds a NUL character, or the\n"
    "        telemetry session cannot be started.\n"
    "    TypeError: an argument has the wrong type.\n"
    "\n"
    "Example::\n"
    "\n"
    "    model = qel_sdk.Model.from_file(\"speech.qelmodel\")\n"
    "    processor = qel_sdk.Processor(model, qel_sdk.ProcessorConfig.optimal(model))\n"
    "    enhanced = processor.process(block)  # block: float32 array of block_size samples";

}  // namespace

// Creates the types first and attaches methods afterwards, since add_method and its siblings need
// the finished type. Runs at import, before Python code can reach any function here.
void bind_processor(nb::module_& m) {
  nb::handle context_type, config_type, processor_type;
  {
    PublicNameScope public_name(m);
    context_type = nb::class_<PyProcessorContext>(m, "ProcessorContext", kContextDoc);
    config_type = nb::class_<PyProcessorConfig>(m, "ProcessorConfig", kConfigDoc,
                                                nb::type_slots(kConfigSlots));
    g_parameter_type =
        make_enum_type("qel_sdk.ProcessorParameter", kParameterDoc, kParameterMembers);
    // make_enum_type only returns the type; unlike the nb::class_ definitions around it, it is not
    // given the module, so the attribute is set by hand.
    m.attr("ProcessorParameter") = nb::handle(reinterpret_cast<PyObject*>(g_parameter_type));
    processor_type = nb::class_<PyProcessor>(m, "Processor", kProcessorDoc,
                                             nb::type_slots(stream_slots<ProcessorApi>));
  }
  g_context_type = context_type;
  g_config_type = config_type;
  // Iterates by reference on purpose: add_method receives the address of the table row itself. A
  // by-value loop variable would pass the address of a copy that is gone after each round.
  for (PyMethodDef& def : kContextMethods) add_method(context_type, &def);
  add_static_method(config_type, &kOptimal);
  for (PyMethodDef& def : kProcessorMethods) add_method(processor_type, &def);
  add_property(processor_type, &kVoiceprintProperty);
}

// Takes the engine handle instead of a Python processor, so it depends on no particular wrapper
// class. The argument name and count are still checked here, from the raw call arguments.
nb::object set_processor_voiceprint(QelProcessorHandle handle, PyObject* const* args,
                                    Py_ssize_t nargs, PyObject* kwnames) {
  Args<1> a("set_voiceprint", {"voiceprint"}, 1, args, nargs, kwnames);
  const AudioView voiceprint = audio_arg(a[0], "voiceprint");
  // The source array may have gaps between its elements, while the engine reads consecutive
  // floats. Every second element of a 384-value array, for example, becomes 192 adjacent values
  // here.
  std::vector<float> values(voiceprint.size());
  voiceprint.copy_to(values.data());
  float empty = 0.0f;  // an empty array is a wrong length, not a missing pointer
  check(
      qel_processor_set_voiceprint(handle, values.empty() ? &empty : values.data(), values.size()));
  return nb::none();
}

// Asks twice: once with no buffer to learn the length, then again to fill an array of that size.
// With 192 values set, the first call reports 192, an array of 192 floats is made and the second
// call fills it. A length of 0 means none is set and gives None, not an empty array.
nb::object processor_voiceprint(QelProcessorHandle handle) {
  std::size_t length = 0;
  check(qel_processor_get_voiceprint(handle, nullptr, 0, &length));
  if (length == 0) return nb::none();
  float* values = nullptr;
  nb::object array = new_audio_array(length, &values);
  // `length` serves as both capacity and output. The capacity is passed by value, so the engine
  // writing the length back through the pointer does not affect it.
  check(qel_processor_get_voiceprint(handle, values, length, &length));
  return array;
}

// The method table above uses this pointer in its initialiser although the definition comes later.
// That works because a string literal is a constant initialiser, set before any run-time
// initialisation; text assembled at start-up would not be ready in time. The same holds for
// kVoiceprintDoc.
const char* const kSetVoiceprintDoc =
    "set_voiceprint($self, voiceprint)\n--\n\n"
    "Sets the voice a target-speaker processor enhances.\n"
    "\n"
    "The values are copied. May be called from any thread, also while another thread\n"
    "processes: the new voiceprint takes effect at the next hop. It is kept across resets\n"
    "and re-initialisations. Until one is set, process() raises InternalError.\n"
    "\n"
    "Args:\n"
    "    voiceprint (numpy.ndarray): one-dimensional float32 values, any stride, as long as\n"
    "        the model's voiceprint (192 values for the enrolment networks).\n"
    "\n"
    "Raises:\n"
    "    ModelTypeUnsupportedError: the model is not a target-speaker model.\n"
    "    ParameterOutOfRangeError: the voiceprint has another length; nothing changes.\n"
    "    TypeError: voiceprint is not a one-dimensional float32 array.";

const char* const kVoiceprintDoc =
    "The voiceprint a target-speaker processor enhances (a new float32 copy), or None while\n"
    "none is set.\n"
    "\n"
    "Raises:\n"
    "    ModelTypeUnsupportedError: the model is not a target-speaker model.";

// Returns a copy of the values, so changing the Python object afterwards does not affect what the
// caller holds. None is refused here; callers that allow it use the optional variant below.
AudioConfig processor_config_arg(PyObject* obj, const char* name) {
  // isinstance alone is not enough: an instance can be allocated without its C++ value having been
  // constructed, and reading that would be undefined. inst_ready rules this out.
  if (!nb::isinstance<PyProcessorConfig>(obj) || !nb::inst_ready(obj)) {
    raise(PyExc_TypeError, "argument '%s': expected ProcessorConfig, got %s", name,
          Py_TYPE(obj)->tp_name);
  }
  return nb::inst_ptr<PyProcessorConfig>(obj)->value;
}

std::optional<AudioConfig> optional_processor_config_arg(PyObject* obj, const char* name) {
  // A null pointer stands for an omitted argument and is treated like an explicit None. This test
  // must come first, because the checks below read the object's type.
  if (obj == nullptr || obj == Py_None) return std::nullopt;
  if (!nb::isinstance<PyProcessorConfig>(obj) || !nb::inst_ready(obj)) {
    raise(PyExc_TypeError, "argument '%s': expected ProcessorConfig or None, got %s", name,
          Py_TYPE(obj)->tp_name);
  }
  return nb::inst_ptr<PyProcessorConfig>(obj)->value;
}

ProcessorParameterId processor_parameter_arg(PyObject* obj, const char* name) {
  // The cast cannot produce an unknown identifier: enum_arg accepts only members of the type, and
  // those were built from ProcessorParameterId values. A plain 0 raises TypeError even though it
  // compares equal to Bypass.
  return static_cast<ProcessorParameterId>(enum_arg(obj, g_parameter_type, name));
}

// A function and not a constant, because the type exists only once bind_processor has run; before
// that the handle is empty.
nb::handle ProcessorApi::context_type() { return g_context_type; }

}  // namespace qel::py
