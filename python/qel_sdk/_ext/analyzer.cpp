/*
 * Exposes the engine's audio-quality analysis to Python through nanobind, as a streaming pair and
 * as a whole-buffer analyzer. In the streaming form one thread initialises and feeds a Collector
 * while another asks the Analyzer for scores; a FileAnalyzer owns both handles and drives them
 * itself, window by window. Methods that reach the engine take a borrow on the object they use,
 * call the C interface and turn a failing code into a Python exception. Buffering and analysing
 * release the interpreter lock, so there the borrow keeps two threads off one object.
 * bind_analyzer has to run first, because it fills the type handles from which results and pairs
 * are made.
 */
#include "analyzer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "borrow.h"
#include "convert.h"
#include "errors.h"
#include "model.h"
#include "processor.h"
#include "qel/qel.h"

namespace qel::py {

namespace {

// Holds the seven floats by value, with no handle back to the engine, so a result stays valid
// after its analyzer has been destroyed.
struct PyAnalysisResult {
  QelAnalysisResult value;
};

// Sole owner of its engine handle, hence no copying: a second copy would destroy the handle twice.
// It keeps no reference to the Python model, because the engine keeps the model's data alive for
// objects created from it.
struct PyCollector {
  explicit PyCollector(QelCollectorHandle h) : handle(h) {}
  ~PyCollector() { qel_collector_destroy(handle); }
  PyCollector(const PyCollector&) = delete;
  PyCollector& operator=(const PyCollector&) = delete;

  QelCollectorHandle handle;
  bool initialized = false;  // set by every successful initialise, never cleared
  BorrowFlag borrow;
};

// Has a borrow flag of its own, separate from the collector's, so that analysing on one thread
// does not block buffering on another.
struct PyAnalyzer {
  explicit PyAnalyzer(QelAnalyzerHandle h) : handle(h) {}
  ~PyAnalyzer() { qel_analyzer_destroy(handle); }
  PyAnalyzer(const PyAnalyzer&) = delete;
  PyAnalyzer& operator=(const PyAnalyzer&) = delete;

  QelAnalyzerHandle handle;
  BorrowFlag borrow;
};

// Owns both halves of a pair under a single borrow flag, since one analyze call uses them
// together. Unlike the streaming types it also keeps the Python model alive: the block size query
// needs the model's handle, not just its data.
struct PyFileAnalyzer {
  PyFileAnalyzer(QelCollectorHandle c, QelAnalyzerHandle a, nb::object m)
      : collector(c), analyzer(a), model(std::move(m)) {}
  // The body runs before the members are destroyed, so both engine handles go before the reference
  // to the model is dropped.
  ~PyFileAnalyzer() {
    qel_collector_destroy(collector);
    qel_analyzer_destroy(analyzer);
  }
  PyFileAnalyzer(const PyFileAnalyzer&) = delete;
  PyFileAnalyzer& operator=(const PyFileAnalyzer&) = delete;

  QelCollectorHandle collector;
  QelAnalyzerHandle analyzer;
  nb::object model;  // for the optimal block size at each call
  bool initialized = false;
  BorrowFlag borrow;
};

// Plain handles hold no reference count. They are set in bind_analyzer and read by new_result and
// wrap_pair; FileAnalyzer needs none here, because file_new receives its type from Python.
nb::handle g_result_type, g_collector_type, g_analyzer_type;

// Both handles of a new pair; each is destroyed unless it has been handed over.
struct PairHandles {
  QelCollectorHandle collector = nullptr;
  QelAnalyzerHandle analyzer = nullptr;
  // Whoever takes a handle over must set the field to null. The destroy functions accept null, so
  // this works for an empty pair, a full one, or one with only the analyzer left.
  ~PairHandles() {
    qel_collector_destroy(collector);
    qel_analyzer_destroy(analyzer);
  }
};

// The wrapper id may be set on every call because the engine keeps the first accepted value. The
// shared borrow covers the whole creation call. On failure the engine writes no outputs, so both
// fields of `out` stay null and its destructor has nothing to release.
void create_pair(PyModel& model, PairHandles& out) {
  qel_set_sdk_wrapper_id(QEL_SDK_WRAPPER_PY);
  auto borrow = model.borrow.shared();
  check(qel_analyzer_pair_create(&out.collector, &out.analyzer, model.handle));
}

// ---- AnalysisResult ----

// The shortest text that reads back as the same 32-bit float: the fewest digits, positional
// or with an exponent, whichever is shorter (FLT_MAX is 3.4028235e+38, 0.5 is 0.5).
std::string float_text(float v) {
  // 64 characters are ample for the shortest form of a float, so the error code is not looked at.
  // to_chars writes no terminating NUL, which is why the string is built from the start and end
  // pointers.
  std::array<char, 64> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  return std::string(buf.data(), r.ptr);
}

const QelAnalysisResult& self_result(PyObject* self) {
  return self_as<PyAnalysisResult>(self, "AnalysisResult").value;
}

template <float QelAnalysisResult::*Field>
PyObject* get_score(PyObject* self, void*) {
  return guarded(
      [&] { return nb::object(nb::float_(static_cast<double>(self_result(self).*Field))); });
}

PyObject* result_repr(PyObject* self) {
  return guarded([&] {
    const QelAnalysisResult& r = self_result(self);
    const std::string text = "AnalysisResult(risk_score=" + float_text(r.risk_score) +
                             ", speaker_reverb=" + float_text(r.speaker_reverb) +
                             ", speaker_loudness=" + float_text(r.speaker_loudness) +
                             ", interfering_speech=" + float_text(r.interfering_speech) +
                             ", media_speech=" + float_text(r.media_speech) +
                             ", noise=" + float_text(r.noise) +
                             ", packet_loss=" + float_text(r.packet_loss) + ")";
    return nb::object(nb::str(text.c_str(), text.size()));
  });
}

// A null setter makes an attribute read-only. Python walks this table until it meets a null name,
// so the last row must stay, and it keeps pointers into the table, which therefore needs static
// storage.
PyGetSetDef kResultGetSet[] = {
    {"risk_score", &get_score<&QelAnalysisResult::risk_score>, nullptr,
     "Headline score: likelihood that downstream models (speech-to-text, voice activity\n"
     "detection, turn-taking, speech-to-speech) fail on this audio. 0.0 to 1.0, lower is\n"
     "less problematic.",
     nullptr},
    {"speaker_reverb", &get_score<&QelAnalysisResult::speaker_reverb>, nullptr,
     "Speaker distance and reverberance. 0.0 to 1.0, lower is less problematic.", nullptr},
    {"speaker_loudness", &get_score<&QelAnalysisResult::speaker_loudness>, nullptr,
     "Speaker loudness. 0.0 to 1.0; unlike the other scores, lower is not better.", nullptr},
    {"interfering_speech", &get_score<&QelAnalysisResult::interfering_speech>, nullptr,
     "Interference from additional speakers. 0.0 to 1.0, lower is less problematic.", nullptr},
    {"media_speech", &get_score<&QelAnalysisResult::media_speech>, nullptr,
     "Interfering speech from media devices such as televisions, radios or phones. 0.0 to\n"
     "1.0, lower is less problematic.",
     nullptr},
    {"noise", &get_score<&QelAnalysisResult::noise>, nullptr,
     "Ambient or environmental noise. 0.0 to 1.0, lower is less problematic.", nullptr},
    {"packet_loss", &get_score<&QelAnalysisResult::packet_loss>, nullptr,
     "Dropouts or discontinuities (packet loss, frame erasure, jitter, CPU overload). 0.0 to\n"
     "1.0, lower is less problematic.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kResultSlots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(&result_repr)},
    {Py_tp_getset, kResultGetSet},
    {0, nullptr},
};

constexpr const char* kResultDoc =
    "The seven scores of one analysis (read-only; returned by the analysis methods).\n"
    "\n"
    "Every score ranges from 0.0 to 1.0. For all of them except speaker_loudness, lower\n"
    "means less problematic audio.";

nb::object new_result(const QelAnalysisResult& r) {
  return make_instance<PyAnalysisResult>(g_result_type, PyAnalysisResult{r});
}

// ---- analyzer_pair ----

nb::object wrap_pair(PairHandles& h) {
  // inst_alloc gives a Python object with raw storage; the placement new fills it, and
  // inst_mark_ready tells nanobind to run the destructor later. Each handle is cleared in `h` as
  // soon as its wrapper owns it. If allocating the second object throws, the collector is freed
  // through its Python object and the analyzer through `h`.
  nb::object collector = nb::inst_alloc(g_collector_type);
  new (nb::inst_ptr<PyCollector>(collector)) PyCollector(h.collector);
  h.collector = nullptr;
  nb::inst_mark_ready(collector);
  nb::object analyzer = nb::inst_alloc(g_analyzer_type);
  new (nb::inst_ptr<PyAnalyzer>(analyzer)) PyAnalyzer(h.analyzer);
  h.analyzer = nullptr;
  nb::inst_mark_ready(analyzer);
  return nb::make_tuple(collector, analyzer);
}

PyObject* analyzer_pair(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    Args<1> a("analyzer_pair", {"model"}, 1, args, nargs, kwnames);
    PyModel& model = model_arg(a[0], "model");
    PairHandles h;
    create_pair(model, h);
    return wrap_pair(h);
  });
}

PyMethodDef kAnalyzerPair = {
    "analyzer_pair", fastcall(&analyzer_pair), METH_FASTCALL | METH_KEYWORDS,
    "analyzer_pair(model)\n--\n\n"
    "Creates a collector and its analyzer over one analysis model.\n"
    "\n"
    "The work is split in two: the Collector is fed from the audio thread and buffers the\n"
    "incoming audio; the Analyzer runs the analysis network from another thread, because\n"
    "analysis is far too expensive for the audio thread. The two may be used from their\n"
    "threads at the same time: the engine hands the buffered audio over safely. The\n"
    "collector keeps a span of audio whose length the model determines; older audio is\n"
    "discarded as new samples are collected.\n"
    "\n"
    "Args:\n"
    "    model (Model): an analysis model.\n"
    "\n"
    "Returns:\n"
    "    tuple[Collector, Analyzer]: the uninitialised collector and its analyzer.\n"
    "\n"
    "Raises:\n"
    "    ModelTypeUnsupportedError: the model is not an analysis model.\n"
    "    ModelInvalidError: the model's records do not fit its tensors.\n"
    "    TypeError: model is not a Model."};

// ---- Collector ----

PyCollector& self_collector(PyObject* self) { return self_as<PyCollector>(self, "Collector"); }

PyObject* collector_initialize(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return guarded([&] {
    Args<1> a("initialize", {"config"}, 1, args, nargs, kwnames);
    PyCollector& c = self_collector(self);
    // Taken before the configuration is read and held through the engine call, so buffering on
    // another thread cannot overlap the reallocation.
    auto borrow = c.borrow.exclusive();
    const AudioConfig config = processor_config_arg(a[0], "config");
    check(qel_collector_initialize(c.handle, config.sample_rate, config.block_size,
                                   config.variable_block_size));
    // Reached only when check has passed. A later failed initialise leaves the flag set, and from
    // then on the engine itself answers buffer calls.
    c.initialized = true;
    return nb::none();
  });
}

// The samples as one run: in place when contiguous, else copied into `copy`.
const float* samples_of(const AudioView& audio, std::vector<float>& copy) {
  // The returned pointer is good only while both `audio` and `copy` live, so callers declare
  // `copy` outside the block that uses it. A strided view such as x[::2] takes the copying path;
  // an empty view may still yield null.
  if (audio.contiguous() != nullptr) return audio.contiguous();
  copy.resize(audio.size());
  audio.copy_to(copy.data());
  return copy.data();
}

PyObject* collector_buffer(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return guarded([&] {
    Args<1> a("buffer", {"buffer"}, 1, args, nargs, kwnames);
    PyCollector& c = self_collector(self);
    auto borrow = c.borrow.exclusive();
    const AudioView audio = audio_arg(a[0], "buffer");
    std::vector<float> copy;
    const float* samples = samples_of(audio, copy);
    static const float kEmpty = 0.0f;  // an empty array may have no buffer at all
    // The length passed is then 0, so this one float only supplies a non-null address and is not a
    // sample.
    if (samples == nullptr) samples = &kEmpty;
    // This start value is the answer for a collector that was never initialised; the engine is not
    // called in that case.
    QelErrorCode code = QEL_NOT_INITIALIZED;
    {
      // The borrow is already held, so a second Python thread that gets the interpreter lock now
      // is refused instead of entering the engine. The inner block ends before check, because
      // raising a Python exception needs the lock back.
      nb::gil_scoped_release release;
      if (c.initialized) code = qel_collector_buffer(c.handle, samples, audio.size());
    }
    check(code);
    return nb::none();
  });
}

// Has no null row at the end because bind_analyzer walks it with a range-for. In each docstring
// the first line up to "--" is the signature that Python's inspection tools show.
PyMethodDef kCollectorMethods[] = {
    {"initialize", fastcall(&collector_initialize), METH_FASTCALL | METH_KEYWORDS,
     "initialize($self, config)\n--\n\n"
     "Applies an audio configuration; must precede buffering and may be repeated.\n"
     "\n"
     "This allocates memory: never call it from an audio thread. The model's optimal rate\n"
     "and block size (ProcessorConfig.optimal) avoid resampling and re-buffering.\n"
     "\n"
     "Args:\n"
     "    config (ProcessorConfig): sample rate, block size and variable-block-size flag.\n"
     "\n"
     "Raises:\n"
     "    AudioConfigUnsupportedError: the sample rate is outside 8000 to 192000 Hz or the\n"
     "        block size is 0; the collector is then uninitialised.\n"
     "    TypeError: config is not a ProcessorConfig.\n"
     "    RuntimeError: another thread is using the collector (\"Already borrowed\")."},
    {"buffer", fastcall(&collector_buffer), METH_FASTCALL | METH_KEYWORDS,
     "buffer($self, buffer)\n--\n\n"
     "Buffers one block of mono audio for the analyzer. Real-time safe.\n"
     "\n"
     "The samples are only read; contiguous arrays are passed without a copy. The\n"
     "interpreter lock is released while the engine works.\n"
     "\n"
     "Args:\n"
     "    buffer (numpy.ndarray): one-dimensional float32 samples; the length must be the\n"
     "        configured block size (or, with variable_block_size, at most that).\n"
     "\n"
     "Raises:\n"
     "    NotInitializedError: the collector has never been initialised.\n"
     "    AudioConfigMismatchError: the length does not fit the configured block size.\n"
     "    TypeError: buffer is not a one-dimensional float32 array.\n"
     "    RuntimeError: another thread is using the collector (\"Already borrowed\")."},
};

constexpr const char* kCollectorDoc =
    "The audio-thread half of an analysis pair (see analyzer_pair; no public constructor).";

// ---- Analyzer ----

PyAnalyzer& self_analyzer(PyObject* self) { return self_as<PyAnalyzer>(self, "Analyzer"); }

PyObject* analyzer_analyze(PyObject* self, PyObject*) {
  return guarded([&] {
    PyAnalyzer& an = self_analyzer(self);
    auto borrow = an.borrow.exclusive();
    // Filled without the interpreter lock and turned into a Python object only after the lock is
    // back and the code has been checked, so a failed analysis never yields a result.
    QelAnalysisResult r{};
    QelErrorCode code = QEL_SUCCESS;
    {
      nb::gil_scoped_release release;
      code = qel_analyzer_analyze_buffered(an.handle, &r);
    }
    check(code);
    return new_result(r);
  });
}

PyObject* analyzer_reset(PyObject* self, PyObject*) {
  return guarded([&] {
    PyAnalyzer& an = self_analyzer(self);
    // A shared borrow suffices because reset only asks for the clearing, which the collector
    // carries out at its next buffer call. Analysing takes the exclusive borrow.
    auto borrow = an.borrow.shared();
    check(qel_analyzer_reset(an.handle));
    return nb::none();
  });
}

PyMethodDef kAnalyzerMethods[] = {
    {"analyze_buffered", &analyzer_analyze, METH_NOARGS,
     "analyze_buffered($self)\n--\n\n"
     "Runs one forward pass of the analysis network over the buffered audio.\n"
     "\n"
     "The span analysed has a length the model determines; if less audio has been\n"
     "buffered, the missing tail is filled with zeros. Not real-time safe: call it from a\n"
     "background thread. The interpreter lock is released while the network runs.\n"
     "\n"
     "Returns:\n"
     "    AnalysisResult: the seven scores.\n"
     "\n"
     "Raises:\n"
     "    InternalError: the model is inconsistent.\n"
     "    RuntimeError: another thread is using the analyzer (\"Already borrowed\")."},
    {"reset", &analyzer_reset, METH_NOARGS,
     "reset($self)\n--\n\n"
     "Clears the state of the analyzer and of its collector; the collector keeps its\n"
     "configuration. Real-time safe. Call it after stream interruptions or seeks."},
};

constexpr const char* kAnalyzerDoc =
    "The analysis half of an analysis pair (see analyzer_pair; no public constructor).";

// ---- FileAnalyzer ----

PyFileAnalyzer& self_file(PyObject* self) { return self_as<PyFileAnalyzer>(self, "FileAnalyzer"); }

PyObject* file_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const char* keywords[] = {"model", nullptr};
    PyObject* model_obj = nullptr;
    // The parser has already set the Python error when it fails, so that error is passed on. On
    // success model_obj is a borrowed reference, which is why the object built below takes its
    // own.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:FileAnalyzer", const_cast<char**>(keywords),
                                     &model_obj)) {
      throw_current_error();
    }
    PyModel& model = model_arg(model_obj, "model");
    PairHandles h;
    create_pair(model, h);
    nb::object instance = nb::inst_alloc(nb::handle(reinterpret_cast<PyObject*>(type)));
    new (nb::inst_ptr<PyFileAnalyzer>(instance))
        PyFileAnalyzer(h.collector, h.analyzer, nb::borrow(model_obj));
    // The new object owns both handles from here on; left in `h`, they would be destroyed a second
    // time when it goes out of scope.
    h.collector = nullptr;
    h.analyzer = nullptr;
    nb::inst_mark_ready(instance);
    return instance;
  });
}

// Analyses every window without the interpreter lock; the first failing call's code ends it.
QelErrorCode analyze_windows(PyFileAnalyzer& f, QelModelHandle model, const float* audio,
                             std::size_t n, std::uint32_t rate, std::optional<std::uint64_t> step,
                             std::vector<QelAnalysisResult>& results) {
  if (rate == 0) return QEL_AUDIO_CONFIG_UNSUPPORTED;
  // Five seconds in samples, 240000 at 48000 Hz. The product is taken in 64 bits because a rate
  // above 858993459 would overflow 32.
  const std::uint64_t window = 5 * static_cast<std::uint64_t>(rate);
  const std::uint64_t s = step.value_or(window);
  // A zero step would divide by zero in the window count.
  if (s == 0) return QEL_AUDIO_CONFIG_UNSUPPORTED;
  std::size_t block = 0;
  if (QelErrorCode c = qel_model_get_optimal_block_size(model, rate, &block); c != QEL_SUCCESS) {
    return c;
  }
  // The block size comes from an integer division and can be 0 at tiny rates: with a hop of 480 at
  // 48000 Hz, a rate of 50 gives 0. The loop below would then never advance.
  if (block == 0) return QEL_AUDIO_CONFIG_UNSUPPORTED;
  if (QelErrorCode c = qel_collector_initialize(f.collector, rate, block, false);
      c != QEL_SUCCESS) {
    return c;
  }
  f.initialized = true;
  // Counts the starts at which a whole window fits. With n = 720000 and a window of 240000, the
  // default step gives 3 windows and a step of 120000 gives 5. The comparison also keeps the
  // unsigned subtraction from wrapping for short input, which gets one padded window.
  const std::uint64_t windows = n > window ? (n - window) / s + 1 : 1;
  // Only the first reservation is capped, at 1048576 results; a step of 1 over long audio could
  // ask for far more at once. The vector still grows past that if needed.
  results.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(windows, 1u << 20)));
  for (std::uint64_t w = 0; w < windows; ++w) {
    const std::uint64_t start = w * s;
    // Must come before the window's first block: the collector acts on the reset at its next
    // buffer call, which drops the previous window's audio. Placed after the blocks, it would
    // still be pending and the analysis would see silence.
    if (QelErrorCode c = qel_analyzer_reset(f.analyzer); c != QEL_SUCCESS) return c;
    std::vector<float> scratch;
    // The collector was set up with a fixed block size, so each call passes exactly `block`
    // samples, and the loop takes as many whole blocks as it needs to cover the window.
    for (std::uint64_t o = 0; o < window; o += block) {
      const std::uint64_t p = start + o;
      const float* data = nullptr;
      if (p + block <= n) {
        data = audio + p;
      } else {
        // The window's last, partial block: what remains, then zeros.
        scratch.assign(block, 0.0f);
        // Fewer than `block` samples remain here, so they fit. With n = 100000 and blocks of 480,
        // the block at 99840 gets 160 samples and 320 zeros, and later blocks are all zeros. For
        // empty input nothing is copied, so a null `audio` is not read.
        if (p < n) std::copy(audio + p, audio + n, scratch.begin());
        data = scratch.data();
      }
      if (QelErrorCode c = qel_collector_buffer(f.collector, data, block); c != QEL_SUCCESS) {
        return c;
      }
    }
    QelAnalysisResult r{};
    if (QelErrorCode c = qel_analyzer_analyze_buffered(f.analyzer, &r); c != QEL_SUCCESS) return c;
    results.push_back(r);
  }
  return QEL_SUCCESS;
}

PyObject* file_analyze(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    Args<3> a("analyze", {"audio", "sample_rate", "step_samples"}, 2, args, nargs, kwnames);
    PyFileAnalyzer& f = self_file(self);
    auto borrow = f.borrow.exclusive();
    const AudioView audio = audio_arg(a[0], "audio");
    const auto rate = int_arg<std::uint32_t>(a[1], "sample_rate");
    std::optional<std::uint64_t> step;
    // The slot is null when the argument was left out; that and an explicit None both leave `step`
    // empty, which means one full window.
    if (a[2] != nullptr && a[2] != Py_None) step = int_arg<std::uint64_t>(a[2], "step_samples");
    PyModel& model = model_arg(f.model.ptr(), "model");
    std::vector<float> copy;
    const float* samples = samples_of(audio, copy);
    std::vector<QelAnalysisResult> results;
    QelErrorCode code = QEL_SUCCESS;
    {
      // Declared before the lock release so that it ends after it: the model's borrow is both
      // taken and given back with the interpreter lock held.
      auto model_borrow = model.borrow.shared();
      nb::gil_scoped_release release;
      code = analyze_windows(f, model.handle, samples, audio.size(), rate, step, results);
    }
    check(code);
    // Results were gathered in a plain vector because Python objects may not be created while the
    // interpreter lock is released. A failing window raises above, so partial results are dropped.
    nb::list out;
    for (const QelAnalysisResult& r : results) out.append(new_result(r));
    return nb::object(out);
  });
}

PyMethodDef kFileMethods[] = {
    {"analyze", fastcall(&file_analyze), METH_FASTCALL | METH_KEYWORDS,
     "analyze($self, audio, sample_rate, step_samples=None)\n--\n\n"
     "Analyses a whole buffer in windows of five seconds.\n"
     "\n"
     "Windows start at 0, step_samples, 2 * step_samples, ... as long as a whole window fits\n"
     "(a buffer of five seconds or less gives one window, padded with zeros); the tail after\n"
     "the last window is not analysed. Each window is analysed from a reset analyzer. The\n"
     "interpreter lock is released for the whole call.\n"
     "\n"
     "Args:\n"
     "    audio (numpy.ndarray): one-dimensional float32 samples.\n"
     "    sample_rate (int): their sample rate in Hz.\n"
     "    step_samples (int | None): distance between window starts; None means five\n"
     "        seconds (windows do not overlap).\n"
     "\n"
     "Returns:\n"
     "    list[AnalysisResult]: one result per window, in order.\n"
     "\n"
     "Raises:\n"
     "    AudioConfigUnsupportedError: sample_rate is 0 or not supported, or step_samples\n"
     "        is 0.\n"
     "    TypeError: an argument has the wrong type.\n"
     "    RuntimeError: another thread is using the analyzer (\"Already borrowed\")."},
};

// Python calls tp_init after tp_new, and by then file_new has already built the whole object.
PyType_Slot kFileSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&file_new)},
    {Py_tp_init, reinterpret_cast<void*>(&no_init)},
    {0, nullptr},
};

constexpr const char* kFileDoc =
    "FileAnalyzer(model)\n--\n\n"
    "Audio-quality analysis of whole buffers already in memory.\n"
    "\n"
    "Holds a collector and an analyzer over the model. The collector is left uninitialised\n"
    "here, so that every analyze() call may use a different sample rate or step.\n"
    "\n"
    "Args:\n"
    "    model (Model): an analysis model.\n"
    "\n"
    "Raises:\n"
    "    ModelTypeUnsupportedError: the model is not an analysis model.\n"
    "    ModelInvalidError: the model's records do not fit its tensors.\n"
    "    TypeError: model is not a Model.";

}  // namespace

// Runs at module set-up, before Python code can call anything that reads the global type handles.
// FileAnalyzer's type stays in a local because it is needed only to attach its methods.
void bind_analyzer(nb::module_& m) {
  nb::handle file_type;
  {
    PublicNameScope public_name(m);
    m.attr(kAnalyzerPair.ml_name) = make_function(&kAnalyzerPair, m);
    g_result_type =
        nb::class_<PyAnalysisResult>(m, "AnalysisResult", kResultDoc, nb::type_slots(kResultSlots));
    g_collector_type = nb::class_<PyCollector>(m, "Collector", kCollectorDoc);
    g_analyzer_type = nb::class_<PyAnalyzer>(m, "Analyzer", kAnalyzerDoc);
    file_type = nb::class_<PyFileAnalyzer>(m, "FileAnalyzer", kFileDoc, nb::type_slots(kFileSlots));
  }
  // The loops take each entry by reference so that add_method receives the address of the static
  // table row; a loop copy would be gone after its iteration.
  for (PyMethodDef& def : kCollectorMethods) add_method(g_collector_type, &def);
  for (PyMethodDef& def : kAnalyzerMethods) add_method(g_analyzer_type, &def);
  for (PyMethodDef& def : kFileMethods) add_method(file_type, &def);
}

}  // namespace qel::py
