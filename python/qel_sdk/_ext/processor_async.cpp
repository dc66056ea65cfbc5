// ProcessorAsync: the processor for asyncio applications.
#include "processor_async.h"

#include "async_engine.h"
#include "processor.h"

namespace qel::py {

namespace {

// Builds the asyncio flavour of the processor by handing a compile-time record of engine functions
// and doc texts to the generic async class template. That template supplies the class itself, and
// the binding function then attaches a voiceprint method and property to the finished type. Both
// voiceprint entry points unwrap the Python object, take the engine handle from the instance it
// holds and delegate to helpers shared with the synchronous class.
constexpr const char* kProcessText =
    "process_async($self, audio)\n--\n\n"
    "Enhances one block of mono audio on the processing pool.\n"
    "\n"
    "Must be called while an asyncio event loop runs in the calling thread. The samples\n"
    "are copied now, so audio may be changed or reused as soon as this returns. Calls of\n"
    "one processor run one at a time in the order they were issued; await each block\n"
    "before submitting the next one of a stream. Cancelling the future before the block\n"
    "has reached the engine withdraws it; afterwards the block is still processed (the\n"
    "processor state advances) and only the result is dropped.\n"
    "\n"
    "Args:\n"
    "    audio (numpy.ndarray): one-dimensional float32 samples, any stride.\n"
    "\n"
    "Returns:\n"
    "    asyncio.Future: resolves to the enhanced samples, a new float32 array of the same\n"
    "    length.\n"
    "\n"
    "Raises:\n"
    "    TypeError: audio is not a one-dimensional float32 array (at once).\n"
    "    RuntimeError: no event loop runs in this thread (at once).\n"
    "    NotInitializedError: when awaited, if the processor has not been initialised.\n"
    "    AudioConfigMismatchError: when awaited, if the length does not fit the block size.";

// CPython splits a docstring at the "--" line: the part before it becomes __text_signature__,
// which inspect.signature reads, and only the rest shows as __doc__. Losing the marker or the
// blank line after it would lose the signature.
constexpr const char* kGetContextText =
    "get_context($self)\n--\n\n"
    "A new ProcessorContext sharing this processor's parameters, reset and latency.\n"
    "\n"
    "Blocks the calling thread (and an event loop running in it) until the processor's\n"
    "pending calls have finished. The context itself never waits: use it from any thread.\n"
    "\n"
    "Returns:\n"
    "    ProcessorContext: the context.";

// The name before the parenthesis has to equal the Python class name, or CPython does not
// recognise the first line as a signature and leaves it in the visible text.
constexpr const char* kClassText =
    "ProcessorAsync(model, config=None, otel_config=None)\n--\n\n"
    "Speech enhancement for asyncio applications: the functionality of Processor without\n"
    "blocking the event loop.\n"
    "\n"
    "initialize_async() and process_async() return asyncio futures. The engine work runs on a\n"
    "background thread pool shared by all asyncio wrappers of the process, whose size the\n"
    "environment variable QEL_NUM_THREADS sets (default: the number of logical processors).\n"
    "Calls of one instance run one at a time; different instances run in parallel.\n"
    "\n"
    "Args:\n"
    "    model (Model): an enhancement model or a bypass (identity) model.\n"
    "    config (ProcessorConfig | None): if given, the processor is initialised with it\n"
    "        before the constructor returns.\n"
    "    otel_config (OtelConfig | None): telemetry settings for this processor.\n"
    "\n"
    "Raises:\n"
    "    ModelTypeUnsupportedError: the model is of another kind.\n"
    "    AudioConfigUnsupportedError: config is not supported.\n"
    "    TypeError: an argument has the wrong type.\n"
    "\n"
    "Example::\n"
    "\n"
    "    processor = qel_sdk.ProcessorAsync(model, qel_sdk.ProcessorConfig.optimal(model))\n"
    "    enhanced = await processor.process_async(block)";

// Inherits create, initialize, destroy and the context functions from ProcessorApi. The inherited
// Sync still names ProcessorApi, so code going through it binds to the same StreamObject
// instantiation as Processor, not to a second one for this record.
struct ProcessorEngine : ProcessorApi {
  static constexpr const char* kClassName = "ProcessorAsync";
  static constexpr bool kReturnsAudio = true;
  // Holds the engine function's address as a constant, so template code can call it through the
  // record without a forwarding wrapper.
  static constexpr auto process = &qel_processor_process;  // enhances in place
  static constexpr const char* kDoc = kClassText;
  static constexpr const char* kInitializeDoc = kInitializeAsyncDoc;
  static constexpr const char* kProcessDoc = kProcessText;
  static constexpr const char* kGetContextDoc = kGetContextText;
};

// The voiceprint calls do not queue behind pending blocks: the engine takes a voiceprint from
// any thread, and it applies from the next hop processed.
PyObject* async_set_voiceprint(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return guarded([&] {
    auto& wrapper = self_as<PyAsync<ProcessorEngine>>(self, ProcessorEngine::kClassName);
    // Reads the handle without taking the instance's borrow flag here, unlike
    // initialize_stream_object, which takes it exclusively.
    return set_processor_voiceprint(wrapper.instance->handle, args, nargs, kwnames);
  });
}

PyObject* async_voiceprint(PyObject* self, void*) {
  return guarded([&] {
    auto& wrapper = self_as<PyAsync<ProcessorEngine>>(self, ProcessorEngine::kClassName);
    return processor_voiceprint(wrapper.instance->handle);
  });
}

// Method descriptors keep a pointer to this record instead of copying it, so it needs static
// storage. The flags must match the four-parameter signature of async_set_voiceprint.
PyMethodDef kSetVoiceprint = {"set_voiceprint", fastcall(&async_set_voiceprint),
                              METH_FASTCALL | METH_KEYWORDS, kSetVoiceprintDoc};
// The null setter makes the attribute read-only; the last null is the closure, which arrives as
// the getter's ignored void* argument.
PyGetSetDef kVoiceprint = {"voiceprint", &async_voiceprint, nullptr, kVoiceprintDoc, nullptr};

}  // namespace

void bind_processor_async(nb::module_& m) {
  bind_async_class<ProcessorEngine>(m);
  // The lookup works only after bind_async_class has put the class on the module. A non-owning
  // handle is enough because the module keeps the type alive.
  nb::handle type = m.attr("ProcessorAsync");
  add_method(type, &kSetVoiceprint);
  add_property(type, &kVoiceprint);
}

}  // namespace qel::py
