// VadAsync: the voice activity detector for asyncio applications.
#include "vad_async.h"

#include "async_engine.h"
#include "vad.h"

namespace qel::py {

namespace {

// Has to agree with kReturnsAudio in VadEngine: the future is documented to resolve to None
// because no audio comes back.
constexpr const char* kProcessText =
    "process_async($self, audio)\n--\n\n"
    "Feeds one block of mono audio to the detector on the processing pool.\n"
    "\n"
    "Must be called while an asyncio event loop runs in the calling thread. The samples\n"
    "are copied now, so audio may be changed or reused as soon as this returns; it is\n"
    "never written. Calls of one detector run one at a time in the order they were\n"
    "issued. Cancelling the future before the block has reached the engine withdraws it;\n"
    "afterwards the block is still fed and only the completion is dropped. Read the\n"
    "prediction through a VadContext.\n"
    "\n"
    "Args:\n"
    "    audio (numpy.ndarray): one-dimensional float32 samples, any stride.\n"
    "\n"
    "Returns:\n"
    "    asyncio.Future: resolves to None.\n"
    "\n"
    "Raises:\n"
    "    TypeError: audio is not a one-dimensional float32 array (at once).\n"
    "    RuntimeError: no event loop runs in this thread (at once).\n"
    "    NotInitializedError: when awaited, if the detector has not been initialised.\n"
    "    AudioConfigMismatchError: when awaited, if the length does not fit the block size.";

// Separate from the text of Vad.get_context() because the behaviour differs: this one waits for
// pending calls, while the synchronous method raises RuntimeError when the detector is busy.
constexpr const char* kGetContextText =
    "get_context($self)\n--\n\n"
    "A new VadContext reading this detector's prediction and parameters.\n"
    "\n"
    "Blocks the calling thread (and an event loop running in it) until the detector's\n"
    "pending calls have finished. The context itself never waits: use it from any thread.\n"
    "\n"
    "Returns:\n"
    "    VadContext: the context.";

// Opens with the class name and a "--" line so that CPython can show it as the constructor's
// signature; the name must match kClassName.
constexpr const char* kClassText =
    "VadAsync(model, config=None, otel_config=None)\n--\n\n"
    "Voice activity detection for asyncio applications: the functionality of Vad without\n"
    "blocking the event loop.\n"
    "\n"
    "Feed the detector the unprocessed input block, not the output of\n"
    "ProcessorAsync.process_async(). initialize_async() and process_async() return asyncio\n"
    "futures. The engine work runs on a background thread pool shared by all asyncio\n"
    "wrappers of the process, whose size the environment variable QEL_NUM_THREADS sets\n"
    "(default: the number of logical processors). Calls of one instance run one at a time;\n"
    "different instances run in parallel.\n"
    "\n"
    "Args:\n"
    "    model (Model): a dedicated voice activity detection model.\n"
    "    config (ProcessorConfig | None): if given, the detector is initialised with it\n"
    "        before the constructor returns.\n"
    "    otel_config (OtelConfig | None): telemetry settings for this detector.\n"
    "\n"
    "Raises:\n"
    "    ModelTypeUnsupportedError: the model is not a voice activity detection model.\n"
    "    AudioConfigUnsupportedError: config is not supported.\n"
    "    TypeError: an argument has the wrong type.";

// Compile-time description of the detector for bind_async_class. Handle types and the create,
// initialize and destroy functions are inherited from VadApi, so both Python classes drive the
// engine through the same calls; the members here add what the asyncio class needs. All of them
// are static, so no object of this type has to exist.
struct VadEngine : VadApi {
  // Added beside the inherited kName, which stays "Vad"; it does not replace it.
  static constexpr const char* kClassName = "VadAsync";
  static constexpr bool kReturnsAudio = false;
  // A pointer to the C function itself, with its type deduced, so it follows that function's
  // signature and is still called like the inherited static functions.
  static constexpr auto process = &qel_vad_process;  // only reads the samples
  static constexpr const char* kDoc = kClassText;
  static constexpr const char* kInitializeDoc = kInitializeAsyncDoc;
  static constexpr const char* kProcessDoc = kProcessText;
  static constexpr const char* kGetContextDoc = kGetContextText;
};

}  // namespace

// The template argument is the only thing that ties the class to the detector. Its get_context()
// is documented to return a VadContext, a type that bind_vad creates.
void bind_vad_async(nb::module_& m) { bind_async_class<VadEngine>(m); }

}  // namespace qel::py
