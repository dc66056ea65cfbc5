// ProcessorAsync: the processor for asyncio applications.
#include "processor_async.h"

#include "async_engine.h"

namespace qel::py {

namespace {

struct ProcessorEngine {
  using Handle = QelProcessorHandle;
  static constexpr const char* kClassName = "ProcessorAsync";
  static constexpr const char* kConstructorFormat = "O|OO:ProcessorAsync";
  static constexpr bool kReturnsAudio = true;
  static QelErrorCode create(Handle* out, QelModelHandle model, const QelOtelConfig* otel) {
    return qel_processor_create(out, model, otel);
  }
  static void destroy(Handle h) { qel_processor_destroy(h); }
  static QelErrorCode initialize(Handle h, std::uint32_t rate, std::size_t block, bool variable) {
    return qel_processor_initialize(h, rate, block, variable);
  }
  // Enhances in place.
  static QelErrorCode process(Handle h, float* samples, std::size_t count) {
    return qel_processor_process(h, samples, count);
  }
  static nb::object new_context(Handle h) { return new_processor_context(h); }
};

using Methods = AsyncMethods<ProcessorEngine>;

PyMethodDef kMethods[] = {
    {"initialize_async", fastcall(&Methods::initialize_async), METH_FASTCALL | METH_KEYWORDS,
     "initialize_async($self, config)\n--\n\n"
     "Applies an audio configuration on the processing pool.\n"
     "\n"
     "Must be called while an asyncio event loop runs in the calling thread. The\n"
     "configuration is copied now; the call runs after the ones issued before it.\n"
     "\n"
     "Args:\n"
     "    config (ProcessorConfig): sample rate, block size and variable-block-size flag.\n"
     "\n"
     "Returns:\n"
     "    asyncio.Future: resolves to None.\n"
     "\n"
     "Raises:\n"
     "    TypeError: config is not a ProcessorConfig (at once).\n"
     "    RuntimeError: no event loop runs in this thread (at once).\n"
     "    AudioConfigUnsupportedError: when awaited, if the configuration is not supported."},
    {"process_async", fastcall(&Methods::process_async), METH_FASTCALL | METH_KEYWORDS,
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
     "    AudioConfigMismatchError: when awaited, if the length does not fit the block size."},
    {"get_context", &Methods::get_context, METH_NOARGS,
     "get_context($self)\n--\n\n"
     "A new ProcessorContext sharing this processor's parameters, reset and latency.\n"
     "\n"
     "Blocks the calling thread (and an event loop running in it) until the processor's\n"
     "pending calls have finished. The context itself never waits: use it from any thread.\n"
     "\n"
     "Returns:\n"
     "    ProcessorContext: the context."},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&Methods::construct)},
    {Py_tp_init, reinterpret_cast<void*>(&no_init)},
    {0, nullptr},
};

constexpr const char* kDoc =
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

}  // namespace

void bind_processor_async(nb::module_& m) {
  nb::handle type;
  {
    PublicNameScope public_name(m);
    type = nb::class_<PyAsync<ProcessorEngine>>(m, "ProcessorAsync", kDoc, nb::type_slots(kSlots));
  }
  for (PyMethodDef& def : kMethods) add_method(type, &def);
}

}  // namespace qel::py
