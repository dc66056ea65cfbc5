// The audio path must never reach the general allocator: every global allocation function is
// replaced by a counting one, and the process and context calls run between arm() and disarm().
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/model_writer.h"
#include "processor/realtime_processor.h"
#include "processor/test_support.h"
#include "qel/qel.h"

// The replaced operator new allocates with malloc, so its operator delete frees with free; GCC
// cannot see that pairing through inlined gtest code and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Only the armed (audio) thread is counted: the telemetry thread allocates for its exports
// while the audio thread runs.
thread_local bool t_armed = false;
// One count for the whole process, although arming is per thread. When two threads are armed at
// once, as in the voiceprint test, their calls add up here.
std::atomic<std::size_t> g_calls{0};

// Runs inside malloc and free, so it must not allocate. Relaxed order is enough because the value
// is only a tally.
inline void note() {
  if (t_armed) g_calls.fetch_add(1, std::memory_order_relaxed);
}

// Starts a new measurement on the calling thread. The zeroing also drops what another armed thread
// has counted so far.
void arm() {
  g_calls.store(0);
  t_armed = true;
}
// Must run on the thread that called arm(), since the flag is thread-local. The flag goes down
// before the count is read, so whatever the caller allocates next, such as a gtest message, is not
// counted.
std::size_t disarm() {
  t_armed = false;
  return g_calls.load();
}

// Turns a null result into the exception that the throwing forms of operator new must raise.
void* checked(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

// ---- the malloc family (glibc's own entry points underneath) -------------------------------
// Under AddressSanitizer the sanitizer owns these symbols; operator new/delete still count.
#if !defined(__SANITIZE_ADDRESS__)
extern "C" {
// The replacements below have to forward to these names. Calling malloc from the replaced malloc
// would recurse without end.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t n) {
  note();
  return __libc_malloc(n);
}
void* calloc(std::size_t a, std::size_t b) {
  note();
  return __libc_calloc(a, b);
}
void* realloc(void* p, std::size_t n) {
  note();
  return __libc_realloc(p, n);
}
void free(void* p) {
  // Freeing null releases nothing and is not counted. The operator delete forms follow the same
  // rule.
  if (p != nullptr) note();
  __libc_free(p);
}
void* aligned_alloc(std::size_t align, std::size_t n) {
  note();
  return __libc_memalign(align, n);
}
void* memalign(std::size_t align, std::size_t n) {
  note();
  return __libc_memalign(align, n);
}
int posix_memalign(void** out, std::size_t align, std::size_t n) {
  note();
  void* p = __libc_memalign(align, n);
  // posix_memalign reports failure through its return value, and `*out` is written only on
  // success.
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void* valloc(std::size_t n) {
  note();
  return __libc_memalign(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), n);
}
}
#endif

// ---- every form of operator new and delete --------------------------------------------------
void* operator new(std::size_t n) {
  // Without AddressSanitizer one `new` counts twice, here and in the replaced malloc below it.
  // Totals are therefore only compared with zero or with a lower bound.
  note();
  // malloc(0) may return null, which checked() would take for exhausted memory, so a request for 0
  // bytes becomes 1.
  return checked(std::malloc(n == 0 ? 1 : n));
}
void* operator new[](std::size_t n) {
  note();
  return checked(std::malloc(n == 0 ? 1 : n));
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  note();
  // The nothrow forms hand a null result to the caller and must not go through checked().
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  note();
  return std::malloc(n == 0 ? 1 : n);
}
// Shared by the four aligned forms, which do the counting themselves. It returns null on failure,
// and the throwing forms pass that on to checked().
static void* aligned_new(std::size_t n, std::align_val_t a) {
  const auto align = static_cast<std::size_t>(a);
  void* p = nullptr;
  // posix_memalign wants at least the size of a pointer: an alignment of 4 is raised to 8 on a
  // 64-bit target. Its memory can be released with free, which the aligned deletes rely on.
  if (posix_memalign(&p, align < sizeof(void*) ? sizeof(void*) : align, n == 0 ? 1 : n) != 0)
    return nullptr;
  return p;
}
void* operator new(std::size_t n, std::align_val_t a) {
  note();
  return checked(aligned_new(n, a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  note();
  return checked(aligned_new(n, a));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  note();
  return aligned_new(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  note();
  return aligned_new(n, a);
}
void operator delete(void* p) noexcept {
  if (p) note();
  std::free(p);
}
void operator delete[](void* p) noexcept {
  if (p) note();
  std::free(p);
}
// The size is ignored because free needs only the pointer. These forms are still replaced, so that
// a sized delete is counted under AddressSanitizer too.
void operator delete(void* p, std::size_t) noexcept {
  if (p) note();
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  if (p) note();
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  if (p) note();
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  if (p) note();
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  if (p) note();
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  if (p) note();
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  if (p) note();
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  if (p) note();
  std::free(p);
}
// The language calls the nothrow deletes when a constructor throws inside a nothrow `new`. They
// have to release what the matching form above allocated.
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  if (p) note();
  std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  if (p) note();
  std::free(p);
}

namespace {

using qel::model::ModelKind;
using qel::model::NetworkKind;
namespace t = qel::testing;

TEST(AllocationHook, SeesEveryKindOfAllocation) {
  arm();
  delete new int(3);
  delete[] new float[4];
  // Alignment 128 is above the default of operator new, so this type goes through the align_val_t
  // forms.
  struct alignas(128) Wide {
    float v[32];
  };
  delete new Wide;
  // 100 characters do not fit into the string's internal buffer, so this really allocates.
  std::string s(100, 'x');
  s.clear();
  std::vector<float> v(10);
#if !defined(__SANITIZE_ADDRESS__)
  void* p = std::malloc(8);
  std::free(p);
  p = std::aligned_alloc(64, 64);
  std::free(p);
#endif
  const std::size_t n = disarm();
  // The operators alone give 8: two each for the int, the array and Wide, and one each for the
  // string and the vector, which are still alive at disarm(). This lower bound holds with and
  // without the malloc replacements. Without this test, a hook that counted nothing would let each
  // zero-allocation test pass.
  EXPECT_GE(n, 8u);
}

// The file is removed as soon as the model exists, so later calls on the handle cannot depend on
// the path. A failed load is recorded, but the test goes on with whatever the handle holds.
QelModelHandle load_model(const std::vector<std::uint8_t>& bytes) {
  const std::string path = t::write_temp_file(bytes);
  QelModelHandle model = nullptr;
  EXPECT_EQ(qel_model_create_from_file(&model, path.c_str()), QEL_SUCCESS);
  ::unlink(path.c_str());
  return model;
}

struct Config {
  std::uint32_t rate;
  std::size_t block;  // 0: optimal
  // If set, each call passes between 0 and `block` samples; otherwise each passes exactly `block`.
  bool variable;
};

// Thousands of calls per configuration: process with bypass toggles, level changes, resets,
// parameter reads and writes, wrong block lengths; all statuses collected in preallocated
// storage and checked after disarming.
void exercise(QelProcessorHandle p, QelProcessorContextHandle c, const Config& cfg,
              std::vector<QelErrorCode>& codes) {
  // 8193 samples cover the largest block, 4096, and the refused call with one sample more.
  std::vector<float> audio(2 * 4096 + 1, 0.0f);
  const auto noise = t::noise(audio.size(), 0.5f, cfg.rate);
  const std::size_t block = cfg.block;
  // A run records fewer than 3000 codes: 2500 process calls, 26 bypass and 41 level changes, 8
  // resets, 150 reads and at most 100 failed refusals. The storage is reserved before arming
  // because a push_back could allocate.
  codes.assign(20000, QEL_SUCCESS);
  std::size_t next = 0;
  // Stores by index and drops what does not fit, so recording can never grow the vector.
  auto record = [&](QelErrorCode rc) {
    if (next < codes.size()) codes[next++] = rc;
  };
  std::uint32_t lcg = 12345;
  arm();
  for (int call = 0; call < 2500; ++call) {
    lcg = lcg * 1664525u + 1013904223u;
    // The low bits of such a generator repeat quickly, so they are shifted out. The modulus is
    // block + 1 to include both ends: for 512 the lengths run from 0, an empty call, to 512.
    const std::size_t n = cfg.variable ? (lcg >> 8) % (block + 1) : block;
    for (std::size_t i = 0; i < n; ++i) audio[i] = noise[(i + call) % noise.size()];
    record(qel_processor_process(p, audio.data(), n));
    // Intervals of 97 and 61 calls share no factor, so bypass and level changes meet in changing
    // combinations. Bypass is off at call 0, on at 97 and off again at 194, and the level steps
    // through 0, 0.25, 0.5, 0.75 and 1.
    if (call % 97 == 0) {
      record(qel_processor_context_set_parameter(c, QEL_PROCESSOR_PARAMETER_BYPASS,
                                                 (call / 97) % 2 ? 1.0f : 0.0f));
    }
    if (call % 61 == 0) {
      record(qel_processor_context_set_parameter(c, QEL_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL,
                                                 static_cast<float>((call / 61) % 5) / 4.0f));
    }
    if (call % 333 == 0) record(qel_processor_context_reset(c));
    if (call % 50 == 0) {
      float v = 0;
      std::size_t d = 0;
      record(qel_processor_context_get_parameter(c, QEL_PROCESSOR_PARAMETER_BYPASS, &v));
      record(qel_processor_context_get_parameter(c, QEL_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL, &v));
      record(qel_processor_context_get_audio_delay(c, &d));
      // Refusals take no allocation either.
      if (qel_processor_context_set_parameter(c, QEL_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL, 2.0f) !=
          QEL_PARAMETER_OUT_OF_RANGE)
        record(QEL_INTERNAL_ERROR);
      // The refusal is the expected result, so a code is recorded only if the call answers
      // anything else.
      if (qel_processor_process(p, audio.data(), block + 1) != QEL_AUDIO_CONFIG_MISMATCH)
        record(QEL_INTERNAL_ERROR);
    }
  }
  // Disarm before the expectation, whose message would allocate.
  const std::size_t allocations = disarm();
  EXPECT_EQ(allocations, 0u) << cfg.rate << " Hz, block " << block
                             << (cfg.variable ? " variable" : " fixed");
  // Cuts the storage to the entries written, so the caller's loop looks at real results and not at
  // the prefilled successes.
  codes.resize(next);
}

class RealtimeSafety : public ::testing::TestWithParam<bool> {};

TEST_P(RealtimeSafety, ProcessAndContextCallsNeverAllocate) {
  const bool identity48 = GetParam();
  // Both models use the identity network and differ only in their metadata.
  QelModelHandle model = identity48
                             ? load_model(t::container(t::network_bytes(NetworkKind::Identity),
                                                       t::metadata_bytes(ModelKind::Identity)))
                             : load_model(t::container(t::network_bytes(NetworkKind::Identity),
                                                       t::metadata_bytes(ModelKind::Enhancement)));
  QelProcessorHandle p = nullptr;
  ASSERT_EQ(qel_processor_create(&p, model, nullptr), QEL_SUCCESS);
  QelProcessorContextHandle c = nullptr;
  ASSERT_EQ(qel_processor_context_create(&c, p), QEL_SUCCESS);
  std::vector<QelErrorCode> codes;
  for (const Config& cfg :
       {Config{48000, 480, false}, Config{48000, 512, false}, Config{48000, 512, true},
        Config{44100, 441, false}, Config{44100, 100, true}, Config{16000, 160, false},
        Config{16000, 1, false}, Config{8000, 333, false}, Config{96000, 4096, true}}) {
    // The same processor and context go through all configurations, so each initialize also has to
    // replace the state of the one before.
    ASSERT_EQ(qel_processor_initialize(p, cfg.rate, cfg.block, cfg.variable), QEL_SUCCESS);
    exercise(p, c, cfg, codes);
    for (QelErrorCode rc : codes) ASSERT_EQ(rc, QEL_SUCCESS) << cfg.rate << " / " << cfg.block;
  }
  // Calls on an uninitialised processor do not allocate either.
  ASSERT_EQ(qel_processor_initialize(p, 7999, 480, false), QEL_AUDIO_CONFIG_UNSUPPORTED);
  // The refused rate of 7999 Hz leaves the processor uninitialised, although the configurations
  // before it had succeeded, and so process answers QEL_NOT_INITIALIZED.
  float x[4] = {};
  arm();
  const QelErrorCode rc = qel_processor_process(p, x, 4);
  EXPECT_EQ(disarm(), 0u);
  EXPECT_EQ(rc, QEL_NOT_INITIALIZED);
  qel_processor_context_destroy(c);
  qel_processor_destroy(p);
  qel_model_destroy(model);
}

// With export on, collection and publication run on the audio path too; the exports fail
// (nothing listens) every 10 ms on the telemetry thread meanwhile.
TEST(RealtimeSafetyTelemetry, ExportEnabledNeverAllocates) {
  ::setenv("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "http://127.0.0.1:9/v1/metrics", 1);
  QelModelHandle model = load_model(t::container(t::network_bytes(NetworkKind::Identity),
                                                 t::metadata_bytes(ModelKind::Identity)));
  // Exports run every 10 ms. The telemetry thread never sets its own armed flag, so what it
  // allocates for them does not count.
  const QelOtelConfig otel{true, "allocation-test", 10};
  QelProcessorHandle p = nullptr;
  ASSERT_EQ(qel_processor_create(&p, model, &otel), QEL_SUCCESS);
  QelProcessorContextHandle c = nullptr;
  ASSERT_EQ(qel_processor_context_create(&c, p), QEL_SUCCESS);
  std::vector<QelErrorCode> codes;
  for (const Config& cfg : {Config{48000, 480, false}, Config{44100, 100, true}}) {
    ASSERT_EQ(qel_processor_initialize(p, cfg.rate, cfg.block, cfg.variable), QEL_SUCCESS);
    exercise(p, c, cfg, codes);
    for (QelErrorCode rc : codes) ASSERT_EQ(rc, QEL_SUCCESS) << cfg.rate << " / " << cfg.block;
  }
  qel_processor_context_destroy(c);
  qel_processor_destroy(p);
  qel_model_destroy(model);
  ::unsetenv("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT");
}

INSTANTIATE_TEST_SUITE_P(Models, RealtimeSafety, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "Identity48k" : "Enhancement16k";
                         });

// The smart mixer path (routing, decisions, level-driven threshold changes) through a scripted
// detector runner.
TEST(RealtimeSafetyMixer, SmartMixerNeverAllocates) {
  using namespace qel;
  auto runner = std::make_unique<t::ScriptedRunner>(
      t::enhancement_metadata(t::mixer_config()),
      std::vector<float>{0.1f, 0.9f, 0.9f, 0.3f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.2f});
  auto created = engine::RealtimeProcessor::create(
      runner::RuntimeModel::from_enhancement_runner(std::move(runner), true), {});
  ASSERT_TRUE(created.ok());
  engine::RealtimeProcessor& p = *created.value();
  auto& ctx = *p.context();
  for (const Config& cfg : {Config{16000, 160, false}, Config{48000, 512, true}}) {
    ASSERT_TRUE(p.initialize(cfg.rate, cfg.block, cfg.variable).ok());
    std::vector<float> audio = t::noise(cfg.block, 0.5f, 3);
    // Results are summed in a plain integer, since a gtest assertion inside the armed section
    // could allocate and spoil the count.
    std::size_t failures = 0;
    arm();
    for (int call = 0; call < 3000; ++call) {
      // The level changes every 40 calls in a cycle of three: 0.25 at call 0, 1.0 at 40 and 80,
      // 0.25 again at 120.
      if (call % 40 == 0)
        failures += !ctx.set_parameter(engine::ProcessorParameter::EnhancementLevel,
                                       (call / 40) % 3 == 0 ? 0.25f : 1.0f)
                         .ok();
      if (call % 700 == 0) ctx.request_reset();
      // Bypass goes on at calls 450, 1350 and 2250 and off 50 calls later, so the mixer is left
      // and entered again several times within a run.
      if (call % 900 == 450)
        failures += !ctx.set_parameter(engine::ProcessorParameter::Bypass, 1).ok();
      if (call % 900 == 500)
        failures += !ctx.set_parameter(engine::ProcessorParameter::Bypass, 0).ok();
      failures += !p.process(audio.data(), audio.size()).ok();
    }
    EXPECT_EQ(disarm(), 0u) << cfg.rate;
    EXPECT_EQ(failures, 0u);
  }
}

}  // namespace

namespace {

// A network container of the reference cases through the C interface: the network, its window
// and its arenas stay off the general allocator at every rate and block size.
// 22.05 kHz makes odd frames (441 samples for a 48 kHz model), which take the chirp-z
// transform; so does 44.1 kHz for a 16 kHz model of fft 512 (1411 = 17 * 83).
const std::vector<Config> kNetworkConfigs = {Config{48000, 480, false}, Config{44100, 512, true},
                                             Config{22050, 220, false}, Config{16000, 160, false},
                                             Config{16000, 100, false}};

// A failed ASSERT returns from this helper only, so the calling test still tries its next model.
// The callers' SCOPED_TRACE tells which model a failure belongs to.
void expect_network_model_never_allocates(const std::string& path,
                                          const std::vector<Config>& configs = kNetworkConfigs) {
  QelModelHandle model = nullptr;
  ASSERT_EQ(qel_model_create_from_file(&model, path.c_str()), QEL_SUCCESS);
  QelProcessorHandle p = nullptr;
  ASSERT_EQ(qel_processor_create(&p, model, nullptr), QEL_SUCCESS) << qel_get_last_error_detail();
  QelProcessorContextHandle c = nullptr;
  ASSERT_EQ(qel_processor_context_create(&c, p), QEL_SUCCESS);
  std::vector<QelErrorCode> codes;
  for (const Config& cfg : configs) {
    ASSERT_EQ(qel_processor_initialize(p, cfg.rate, cfg.block, cfg.variable), QEL_SUCCESS);
    exercise(p, c, cfg, codes);
    for (QelErrorCode rc : codes) ASSERT_EQ(rc, QEL_SUCCESS) << cfg.rate << " / " << cfg.block;
  }
  qel_processor_context_destroy(c);
  qel_processor_destroy(p);
  qel_model_destroy(model);
}

}  // namespace

TEST(RealtimeSafetyDfn, NetworkModelsNeverAllocate) {
  const char* oracle = std::getenv("QEL_TEST_ORACLE");
  // These models come from a directory named by the environment. Unset and empty both skip the
  // test, since an empty value would lead to paths under the root directory.
  if (oracle == nullptr || *oracle == '\0') GTEST_SKIP() << "QEL_TEST_ORACLE is not set";
  for (const char* name : {"dfn_full", "dfn_plain_linear_df_vad2", "dfn_time_kernels_film2"}) {
    SCOPED_TRACE(name);
    expect_network_model_never_allocates(std::string(oracle) + "/networks/" + name + ".qelmodel");
  }
}

TEST(RealtimeSafetyFastEnhancer, NetworkModelsNeverAllocate) {
  const char* oracle = std::getenv("QEL_TEST_ORACLE");
  if (oracle == nullptr || *oracle == '\0') GTEST_SKIP() << "QEL_TEST_ORACLE is not set";
  const std::string dir = std::string(oracle) + "/fast_enhancer/networks/";
  for (const char* name : {"fe_lookahead2_three_layers", "fe_no_encoder_layers"}) {
    SCOPED_TRACE(name);
    expect_network_model_never_allocates(dir + name + ".qelmodel");
  }
  SCOPED_TRACE("fe_base");
  expect_network_model_never_allocates(dir + "fe_base.qelmodel");
}

// Detectors through the C interface: process with every kind of block and every context call,
// refusals included, stay off the general allocator.
TEST(RealtimeSafetyVad, ProcessAndContextCallsNeverAllocate) {
  const char* oracle = std::getenv("QEL_TEST_ORACLE");
  if (oracle == nullptr || *oracle == '\0') GTEST_SKIP() << "QEL_TEST_ORACLE is not set";
  for (const char* name : {"vad_full_16k", "vad_mid_48k"}) {
    SCOPED_TRACE(name);
    const std::string path = std::string(oracle) + "/vad/" + name + ".qelmodel";
    QelModelHandle model = nullptr;
    ASSERT_EQ(qel_model_create_from_file(&model, path.c_str()), QEL_SUCCESS);
    QelVadHandle vad = nullptr;
    ASSERT_EQ(qel_vad_create(&vad, model, nullptr), QEL_SUCCESS) << qel_get_last_error_detail();
    QelVadContextHandle c = nullptr;
    ASSERT_EQ(qel_vad_context_create(&c, vad), QEL_SUCCESS);
    for (const Config& cfg :
         {Config{16000, 160, false}, Config{48000, 480, false}, Config{44100, 512, true},
          Config{22050, 220, false}, Config{8000, 100, false}}) {
      ASSERT_EQ(qel_vad_initialize(vad, cfg.rate, cfg.block, cfg.variable), QEL_SUCCESS);
      const auto noise = t::noise(8192, 0.5f, cfg.rate);
      std::size_t failures = 0;
      std::uint32_t lcg = 7;
      arm();
      for (int call = 0; call < 1500; ++call) {
        lcg = lcg * 1664525u + 1013904223u;
        const std::size_t n = cfg.variable ? (lcg >> 8) % (cfg.block + 1) : cfg.block;
        // The offset moves the window by one sample per call. It stays below 1500 and blocks are
        // at most 512 long, so the 8192 samples are never overrun.
        failures += qel_vad_process(vad, noise.data() + call % 4000, n) != QEL_SUCCESS;
        bool detected = false;
        float v = 0.0f;
        std::size_t delay = 0;
        failures += qel_vad_context_is_speech_detected(c, &detected) != QEL_SUCCESS;
        failures += qel_vad_context_get_raw_vad_probability(c, &v) != QEL_SUCCESS;
        failures += qel_vad_context_get_prediction_delay(c, &delay) != QEL_SUCCESS;
        // Cycles through the parameter values 0, 1 and 2. The values written lie between 0 and
        // 0.49, which each of the three has to accept, while -1 must be refused by each.
        const auto parameter = static_cast<VadParameter>(call % 3);
        failures += qel_vad_context_get_parameter(c, parameter, &v) != QEL_SUCCESS;
        failures += qel_vad_context_set_parameter(c, parameter, 0.01f * (call % 50)) != QEL_SUCCESS;
        failures +=
            qel_vad_context_set_parameter(c, parameter, -1.0f) != QEL_PARAMETER_OUT_OF_RANGE;
        failures += qel_vad_process(vad, noise.data(), cfg.block + 1) != QEL_AUDIO_CONFIG_MISMATCH;
        if (call % 211 == 0) failures += qel_vad_context_reset(c) != QEL_SUCCESS;
      }
      EXPECT_EQ(disarm(), 0u) << cfg.rate;
      EXPECT_EQ(failures, 0u) << cfg.rate;
    }
    qel_vad_context_destroy(c);
    qel_vad_destroy(vad);
    qel_model_destroy(model);
  }
}

// The collector's calls on the audio thread, resets requested in between included, never
// allocate; neither do its refusals.
TEST(RealtimeSafetyCollector, BufferNeverAllocates) {
  const char* oracle = std::getenv("QEL_TEST_ORACLE");
  if (oracle == nullptr || *oracle == '\0') GTEST_SKIP() << "QEL_TEST_ORACLE is not set";
  const std::string path = std::string(oracle) + "/analysis/unet_stages2.qelmodel";
  QelModelHandle model = nullptr;
  ASSERT_EQ(qel_model_create_from_file(&model, path.c_str()), QEL_SUCCESS);
  QelCollectorHandle col = nullptr;
  QelAnalyzerHandle an = nullptr;
  ASSERT_EQ(qel_analyzer_pair_create(&col, &an, model), QEL_SUCCESS);
  for (const Config& cfg :
       {Config{48000, 480, false}, Config{44100, 512, true}, Config{16000, 100, false}}) {
    SCOPED_TRACE(std::to_string(cfg.rate) + " Hz, block " + std::to_string(cfg.block));
    ASSERT_EQ(qel_collector_initialize(col, cfg.rate, cfg.block, cfg.variable), QEL_SUCCESS);
    // One sample more than a block, so that the oversized call below still points at memory that
    // exists.
    std::vector<float> audio(cfg.block + 1);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.1f * std::sin(0.01f * i);
    std::size_t failures = 0;
    std::uint32_t lcg = 99;
    arm();
    for (int call = 0; call < 2000; ++call) {
      lcg = lcg * 1664525u + 1013904223u;
      const std::size_t n = cfg.variable ? (lcg >> 8) % (cfg.block + 1) : cfg.block;
      if (qel_collector_buffer(col, audio.data(), n) != QEL_SUCCESS) ++failures;
      // The reset goes through the analyzer handle while the samples go through the collector, so
      // the next buffer call has to deal with a reset requested from the other half of the pair.
      if (call % 301 == 0 && qel_analyzer_reset(an) != QEL_SUCCESS) ++failures;
      if (call % 97 == 0 &&
          qel_collector_buffer(col, audio.data(), cfg.block + 1) != QEL_AUDIO_CONFIG_MISMATCH) {
        ++failures;
      }
    }
    const std::size_t allocations = disarm();
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(failures, 0u);
  }
  qel_collector_destroy(col);
  qel_analyzer_destroy(an);
  qel_model_destroy(model);
}

// Allocations of `first_call` run as the very first call of a thread made for it: hosts often
// create their audio thread late, and a thread's first touch of thread-local storage with a
// destructor registers that destructor (an allocation, under glibc's loader lock).
template <class F>
std::size_t allocations_on_fresh_thread(F&& first_call) {
  std::size_t n = 0;
  // Creating the thread allocates, but on the caller's side and before arm(), so it is not
  // counted. `n` needs no atomic because join() orders the write before the read.
  std::thread fresh([&] {
    arm();
    first_call();
    n = disarm();
  });
  fresh.join();
  return n;
}

TEST(RealtimeSafetyFreshThread, FirstCallOfANewThreadNeverAllocates) {
  QelModelHandle model = load_model(t::container(t::network_bytes(NetworkKind::Identity),
                                                 t::metadata_bytes(ModelKind::Identity)));
  QelProcessorHandle p = nullptr;
  ASSERT_EQ(qel_processor_create(&p, model, nullptr), QEL_SUCCESS);
  QelProcessorContextHandle c = nullptr;
  ASSERT_EQ(qel_processor_context_create(&c, p), QEL_SUCCESS);
  ASSERT_EQ(qel_processor_initialize(p, 48000, 480, false), QEL_SUCCESS);
  std::vector<float> audio(481, 0.25f);
  // Starts as an error, so a call that never ran cannot pass for a success.
  QelErrorCode rc = QEL_INTERNAL_ERROR;
  EXPECT_EQ(allocations_on_fresh_thread([&] { rc = qel_processor_process(p, audio.data(), 480); }),
            0u);
  EXPECT_EQ(rc, QEL_SUCCESS);
  // The refusal is measured on a thread of its own. After an earlier call, the thread-local
  // storage would already be set up and a first-touch allocation would go unseen.
  EXPECT_EQ(allocations_on_fresh_thread([&] { rc = qel_processor_process(p, audio.data(), 481); }),
            0u);
  EXPECT_EQ(rc, QEL_AUDIO_CONFIG_MISMATCH);
  EXPECT_EQ(allocations_on_fresh_thread([&] {
              rc = qel_processor_context_set_parameter(c, QEL_PROCESSOR_PARAMETER_BYPASS, 1.0f);
            }),
            0u);
  EXPECT_EQ(rc, QEL_SUCCESS);
  qel_processor_context_destroy(c);
  qel_processor_destroy(p);
  qel_model_destroy(model);

  // The part above needs no model files and has run by now. Only the detector and collector parts
  // depend on the directory, although the test is then reported as skipped.
  const char* oracle = std::getenv("QEL_TEST_ORACLE");
  if (oracle == nullptr || *oracle == '\0') GTEST_SKIP() << "QEL_TEST_ORACLE is not set";
  ASSERT_EQ(qel_model_create_from_file(
                &model, (std::string(oracle) + "/vad/vad_full_16k.qelmodel").c_str()),
            QEL_SUCCESS);
  QelVadHandle vad = nullptr;
  ASSERT_EQ(qel_vad_create(&vad, model, nullptr), QEL_SUCCESS) << qel_get_last_error_detail();
  ASSERT_EQ(qel_vad_initialize(vad, 16000, 160, false), QEL_SUCCESS);
  EXPECT_EQ(allocations_on_fresh_thread([&] { rc = qel_vad_process(vad, audio.data(), 160); }), 0u);
  EXPECT_EQ(rc, QEL_SUCCESS);
  qel_vad_destroy(vad);
  qel_model_destroy(model);

  ASSERT_EQ(qel_model_create_from_file(
                &model, (std::string(oracle) + "/analysis/unet_stages2.qelmodel").c_str()),
            QEL_SUCCESS);
  QelCollectorHandle col = nullptr;
  QelAnalyzerHandle an = nullptr;
  ASSERT_EQ(qel_analyzer_pair_create(&col, &an, model), QEL_SUCCESS);
  ASSERT_EQ(qel_collector_initialize(col, 48000, 480, false), QEL_SUCCESS);
  EXPECT_EQ(allocations_on_fresh_thread([&] { rc = qel_collector_buffer(col, audio.data(), 480); }),
            0u);
  EXPECT_EQ(rc, QEL_SUCCESS);
  qel_collector_destroy(col);
  qel_analyzer_destroy(an);
  qel_model_destroy(model);
}

// A target-speaker processor while a control thread keeps replacing its voiceprint: neither the
// audio thread nor the control thread reaches the allocator once the processor exists.
TEST(RealtimeSafetyTse, VoiceprintHandOverNeverAllocates) {
  const char* oracle = std::getenv("QEL_TEST_ORACLE");
  if (oracle == nullptr || *oracle == '\0') GTEST_SKIP() << "QEL_TEST_ORACLE is not set";
  const std::string path = std::string(oracle) + "/tse/tse_film1.qelmodel";
  QelModelHandle model = nullptr;
  ASSERT_EQ(qel_model_create_from_file(&model, path.c_str()), QEL_SUCCESS);
  QelProcessorHandle p = nullptr;
  ASSERT_EQ(qel_processor_create(&p, model, nullptr), QEL_SUCCESS) << qel_get_last_error_detail();
  // `back` belongs to the control thread while it runs, and `a` and `b` are only read once it has
  // started, so these vectors need no lock.
  std::vector<float> a(192), b(192), back(192);
  for (std::size_t i = 0; i < a.size(); ++i) {
    a[i] = 0.01f * static_cast<float>(i % 17);
    b[i] = -a[i];
  }
  ASSERT_EQ(qel_processor_set_voiceprint(p, a.data(), a.size()), QEL_SUCCESS);
  std::atomic<bool> start{false}, done{false};
  std::atomic<std::size_t> failures{0};
  std::thread control([&] {
    while (!start.load()) std::this_thread::yield();
    // Sets the flag directly because arm() would also zero the count shared with the audio thread.
    t_armed = true;
    for (std::size_t k = 0; !done.load(); ++k) {
      // Binds to one of two existing vectors. A copy here would allocate and be counted against
      // the control thread.
      const std::vector<float>& v = k % 2 ? a : b;
      if (qel_processor_set_voiceprint(p, v.data(), v.size()) != QEL_SUCCESS) ++failures;
      std::size_t len = 0;
      if (qel_processor_get_voiceprint(p, back.data(), back.size(), &len) != QEL_SUCCESS)
        ++failures;
      std::this_thread::yield();
    }
    // Cleared before the thread ends, so that its teardown is not counted.
    t_armed = false;
  });
  for (const Config& cfg : {Config{16000, 96, false}, Config{48000, 512, true}}) {
    // The second initialize runs while the control thread keeps setting and reading voiceprints.
    // This thread is not armed here, so initialize itself may allocate.
    ASSERT_EQ(qel_processor_initialize(p, cfg.rate, cfg.block, cfg.variable), QEL_SUCCESS);
    const auto noise = t::noise(8192, 0.5f, cfg.rate);
    std::vector<float> audio(cfg.block);
    // The first arm() comes before `start`, so the count is zeroed before the control thread
    // begins to add to it.
    arm();
    start = true;
    for (int call = 0; call < 1500; ++call) {
      // Steps of 37 modulo 513 give the lengths 0, 37, 74 and so on, between an empty call and a
      // full block of 512.
      const std::size_t n = cfg.variable ? (call * 37) % (cfg.block + 1) : cfg.block;
      std::copy_n(noise.begin() + call % 4000, n, audio.begin());
      if (qel_processor_process(p, audio.data(), n) != QEL_SUCCESS) ++failures;
    }
    // The count is shared, so this also fails if the control thread allocated since the last
    // arm().
    EXPECT_EQ(disarm(), 0u) << cfg.rate;
  }
  done = true;
  control.join();
  // Read only after the join, so it includes what the control thread did between the last disarm()
  // and its end.
  EXPECT_EQ(g_calls.load(), 0u) << "the control thread allocated";
  EXPECT_EQ(failures.load(), 0u);
  qel_processor_destroy(p);
  qel_model_destroy(model);
}
