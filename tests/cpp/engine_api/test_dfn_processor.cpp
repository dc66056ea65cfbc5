// Processors over a DeepFilterNet model: independent runners on one shared model run in
// parallel threads and each reproduces the single-threaded output bit for bit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qel/qel.h"

namespace {

// Gives an empty string when QEL_TEST_ORACLE is unset or empty, and the tests take that as the
// signal to skip. With QEL_TEST_ORACLE=/data and name dfn_full the result is
// /data/networks/dfn_full.qelmodel; whether that file exists is not checked here.
std::string oracle_model(const char* name) {
  const char* dir = std::getenv("QEL_TEST_ORACLE");
  if (dir == nullptr || *dir == '\0') return {};
  return std::string(dir) + "/networks/" + name + ".qelmodel";
}

// A sine with noise on top. The generator starts from a fixed seed and relies on unsigned 32-bit
// wraparound, so equal lengths give identical samples and outputs of separate runs can be compared
// byte for byte.
std::vector<float> test_signal(std::size_t n) {
  std::vector<float> x(n);
  std::uint32_t s = 7;
  for (std::size_t i = 0; i < n; ++i) {
    s = s * 1664525u + 1013904223u;
    // The top 24 bits of the state fit a float exactly. Dividing by 2^24 gives [0, 1), so the
    // noise lies within 0.1 of zero and the sum with the sine within about 0.4.
    const float noise = (static_cast<float>(s >> 8) / 16777216.0f - 0.5f) * 0.2f;
    x[i] = 0.3f * std::sin(0.02f * static_cast<float>(i)) + noise;
  }
  return x;
}

// Streams the signal through a new processor of the model in blocks; the output, or empty on
// any failure.
std::vector<float> run(QelModelHandle model, std::uint32_t rate, std::size_t block,
                       const std::vector<float>& signal) {
  QelProcessorHandle p = nullptr;
  if (qel_processor_create(&p, model, nullptr) != QEL_SUCCESS) return {};
  std::vector<float> out;
  if (qel_processor_initialize(p, rate, block, false) == QEL_SUCCESS) {
    out = signal;
    // Processing is in place and takes whole blocks only; a shorter tail keeps its input samples.
    // 8000 samples in blocks of 256 make 31 calls, and the last 64 samples pass through unchanged.
    for (std::size_t i = 0; i + block <= out.size(); i += block) {
      if (qel_processor_process(p, out.data() + i, block) != QEL_SUCCESS) {
        // An empty result is how callers see the failure. Leaving by break rather than return lets
        // the processor still be destroyed below.
        out.clear();
        break;
      }
    }
  }
  // Outside the initialize check, so a processor that was created but failed to initialize is
  // released too.
  qel_processor_destroy(p);
  return out;
}

TEST(DfnProcessor, ParallelProcessorsOnOneModelMatchTheSingleThreadedOutput) {
  const std::string path = oracle_model("dfn_full");
  if (path.empty()) GTEST_SKIP() << "QEL_TEST_ORACLE is not set";
  QelModelHandle model = nullptr;
  ASSERT_EQ(qel_model_create_from_file(&model, path.c_str()), QEL_SUCCESS);
  for (const auto& [rate, block] : {std::pair<std::uint32_t, std::size_t>{48000, 480},
                                    std::pair<std::uint32_t, std::size_t>{16000, 256}}) {
    SCOPED_TRACE(rate);
    const std::vector<float> signal = test_signal(rate / 2);
    const std::vector<float> alone = run(model, rate, block, signal);
    // Must stop the test here: the comparison below reads signal.size() floats from alone, which
    // an empty result does not have.
    ASSERT_FALSE(alone.empty());
    // The network changed the signal (it is not bypassed).
    ASSERT_NE(0, std::memcmp(alone.data(), signal.data(), signal.size() * sizeof(float)));
    std::vector<float> a, b;
    // Each thread creates its own processor inside run, so the threads share only the model and
    // the constant signal. a and b have one writer each and are read only after the joins, which
    // also come before the model is destroyed.
    std::thread ta([&] { a = run(model, rate, block, signal); });
    std::thread tb([&] { b = run(model, rate, block, signal); });
    ta.join();
    tb.join();
    // A failed run returns an empty vector, so the sizes are settled before memcmp reads both
    // buffers.
    ASSERT_EQ(a.size(), alone.size());
    ASSERT_EQ(b.size(), alone.size());
    EXPECT_EQ(0, std::memcmp(a.data(), alone.data(), a.size() * sizeof(float)));
    EXPECT_EQ(0, std::memcmp(b.data(), alone.data(), b.size() * sizeof(float)));
  }
  qel_model_destroy(model);
}

// The model file changes under a running processor whose model handle is gone (both allowed):
// edited in place, replaced as `cp other.qelmodel model.qelmodel` does (truncate, then write),
// or cut short. The processor goes on exactly as one of an untouched copy.
TEST(DfnProcessor, FileChangedAfterLoadingChangesNothing) {
  const std::string path = oracle_model("dfn_full");
  const std::string other = oracle_model("dfn_plain_linear_df_vad2");
  if (path.empty()) GTEST_SKIP() << "QEL_TEST_ORACLE is not set";
  const std::size_t block = 480;
  // A whole number of blocks, 19200 samples, because the processing loop below has no guard for a
  // partial last block.
  const std::vector<float> signal = test_signal(40 * block);
  QelModelHandle untouched = nullptr;
  ASSERT_EQ(qel_model_create_from_file(&untouched, path.c_str()), QEL_SUCCESS);
  const std::vector<float> expected = run(untouched, 48000, block, signal);
  qel_model_destroy(untouched);
  ASSERT_EQ(expected.size(), signal.size());

  // The process id keeps test processes that run at the same time from damaging each other's copy.
  const std::filesystem::path copy = std::filesystem::temp_directory_path() /
                                     ("qel_changed_" + std::to_string(::getpid()) + ".qelmodel");
  // The lambdas only hold references to copy and other; each runs later, in the middle of its own
  // stream.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"zeroed in place",
       [&] {
         // Opening for both input and output does not truncate, so the zeros overwrite the
         // existing bytes and the file keeps its length.
         std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
         const std::vector<char> zeros(std::filesystem::file_size(copy), 0);
         f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
       }},
      {"replaced by another model",
       [&] {
         std::ifstream in(other, std::ios::binary);
         std::ofstream out(copy, std::ios::binary | std::ios::trunc);
         out << in.rdbuf();
       }},
      {"truncated", [&] { std::filesystem::resize_file(copy, 0); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    // Each round starts from an intact file; the previous change has left the copy zeroed,
    // replaced or empty.
    std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
    QelModelHandle model = nullptr;
    ASSERT_EQ(qel_model_create_from_file(&model, copy.c_str()), QEL_SUCCESS);
    QelProcessorHandle p = nullptr;
    ASSERT_EQ(qel_processor_create(&p, model, nullptr), QEL_SUCCESS);
    // The processor has to keep whatever it needs from the model alive by itself from here on.
    qel_model_destroy(model);
    ASSERT_EQ(qel_processor_initialize(p, 48000, block, false), QEL_SUCCESS);
    std::vector<float> out = signal;
    for (std::size_t i = 0; i < out.size(); i += block) {
      // Half of 19200 is 9600, the start of block 20, so 20 blocks run before the change and 20
      // after. The midpoint must be a multiple of block, or the change would never happen.
      if (i == out.size() / 2) change();
      ASSERT_EQ(qel_processor_process(p, out.data() + i, block), QEL_SUCCESS) << "sample " << i;
    }
    EXPECT_EQ(0, std::memcmp(out.data(), expected.data(), out.size() * sizeof(float)));
    qel_processor_destroy(p);
  }
  std::filesystem::remove(copy);
}

TEST(DfnProcessor, MeasuredArenasAndInfo) {
  const std::string path = oracle_model("dfn_full");
  if (path.empty()) GTEST_SKIP() << "QEL_TEST_ORACLE is not set";
  QelModelHandle model = nullptr;
  ASSERT_EQ(qel_model_create_from_file(&model, path.c_str()), QEL_SUCCESS);
  std::size_t l = 0, s = 0, h = 0;
  ASSERT_EQ(qel_model_measure_arena_sizes(model, &l, &s, &h), QEL_SUCCESS);
  EXPECT_GT(s, 0u);
  EXPECT_GT(h, 0u);
  EXPECT_EQ(s % 64, 0u);
  std::uint64_t weights = 0;
  ASSERT_EQ(qel_model_get_weight_count(model, &weights), QEL_SUCCESS);
  EXPECT_GT(weights, 2'000'000u);
  std::size_t len = 0;
  // A null buffer of capacity 0 asks for the length alone. The second call offers len + 1 bytes:
  // the text plus the terminator position that std::string keeps after its last character.
  ASSERT_EQ(qel_model_get_network_config(model, nullptr, 0, &len), QEL_SUCCESS);
  std::string text(len, '\0');
  ASSERT_EQ(qel_model_get_network_config(model, text.data(), len + 1, &len), QEL_SUCCESS);
  EXPECT_NE(text.find("fft_size 960"), std::string::npos) << text;
  EXPECT_NE(text.find("conv_channels 64"), std::string::npos) << text;
  qel_model_destroy(model);
}

}  // namespace
