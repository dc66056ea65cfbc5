// The stream after a fault or a mode change: a non-finite input hop, and enhancement resuming
// after bypass or a level of 0. Through the identity model and, when $QEL_TEST_ORACLE is set, a
// DeepFilterNet of random weights (recurrent state, look-ahead).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/model_writer.h"
#include "processor/realtime_processor.h"
#include "processor/test_support.h"

namespace qel::engine {
namespace {

struct ModelCase {
  const char* name;
  std::function<std::shared_ptr<const model::ModelStorage>()> load;  // null: not available
};

std::shared_ptr<const model::ModelStorage> oracle_network(const char* name) {
  const char* dir = std::getenv("QEL_TEST_ORACLE");
  if (dir == nullptr || *dir == '\0') return nullptr;
  auto loaded =
      model::ModelStorage::from_file(std::string(dir) + "/networks/" + name + ".qelmodel");
  if (!loaded.ok()) throw std::runtime_error("oracle model does not load");
  return loaded.value();
}

const std::vector<ModelCase>& models() {
  static const std::vector<ModelCase> cases = {
      {"identity", [] { return testing::identity_model(); }},
      {"dfn_full", [] { return oracle_network("dfn_full"); }},
  };
  return cases;
}

std::unique_ptr<RealtimeProcessor> make(std::shared_ptr<const model::ModelStorage> storage,
                                        std::size_t block) {
  auto created = RealtimeProcessor::create(std::move(storage), {});
  if (!created.ok()) throw std::runtime_error("processor not created");
  if (!created.value()->initialize(48000, block, false).ok()) {
    throw std::runtime_error("processor not initialised");
  }
  return std::move(created.value());
}

bool all_finite(const float* x, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(x[i])) return false;
  }
  return true;
}

// ---- non-finite input -----------------------------------------------------------------------

TEST(StreamRecovery, NonFiniteHopLeavesFiniteOutputAndTheNextCallsMatchAFreshProcessor) {
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  for (const ModelCase& m : models()) {
    if (m.load() == nullptr) continue;
    const std::size_t hop = make(m.load(), 480)->hop_size();
    // One hop per call, and two with the bad sample in either.
    for (const auto& [block, at] : {std::pair<std::size_t, std::size_t>{hop, hop / 3},
                                    {2 * hop, hop / 3},
                                    {2 * hop, hop + hop / 2}}) {
      for (float bad : {kNan, kInf, -kInf}) {
        SCOPED_TRACE(std::string(m.name) + ", block " + std::to_string(block) + ", sample " +
                     std::to_string(at) + ", " + std::to_string(bad));
        auto used = make(m.load(), block);
        auto fresh = make(m.load(), block);
        const std::size_t calls = 40, faulty = 12;
        std::vector<float> y = testing::noise(calls * block, 0.3f, 17);
        const std::vector<float> tail(y.begin() + (faulty + 1) * block, y.end());
        y[faulty * block + at] = bad;
        for (std::size_t k = 0; k < calls; ++k) {
          ASSERT_TRUE(used->process(y.data() + k * block, block).ok()) << "call " << k;
          ASSERT_TRUE(all_finite(y.data() + k * block, block)) << "call " << k;
        }
        std::vector<float> expected = tail;
        for (std::size_t k = 0; k * block < expected.size(); ++k) {
          ASSERT_TRUE(fresh->process(expected.data() + k * block, block).ok());
        }
        const std::vector<float> after(y.begin() + (faulty + 1) * block, y.end());
        EXPECT_EQ(after, expected);
      }
    }
  }
}

// ---- resuming after bypass or a level of 0 --------------------------------------------------

// A steady tone with enhancement switched off and on every 15 calls; returns the output and the
// first samples of the calls where it resumed and stopped.
struct SwitchRun {
  std::vector<float> in;
  std::vector<float> out;
  std::vector<std::size_t> resumed;
  std::vector<std::size_t> stopped;
  std::size_t delay = 0;
  std::size_t fft = 0;
  std::size_t hop = 0;
};

SwitchRun run_switches(std::shared_ptr<const model::ModelStorage> storage, std::size_t block,
                       bool use_bypass) {
  auto p = make(std::move(storage), block);
  SwitchRun r;
  const std::size_t calls = 150;
  r.in = testing::tone(calls * block, 440.0, 48000, 0.5f);
  r.out = r.in;
  r.delay = p->total_delay();
  r.fft = p->pipeline().fft_size();
  r.hop = p->hop_size();
  for (std::size_t k = 0; k < calls; ++k) {
    const bool off = (k / 15) % 2 == 1;
    if (k % 15 == 0 && k > 0) (off ? r.stopped : r.resumed).push_back(k * block);
    const EngineStatus s =
        use_bypass
            ? p->context()->set_parameter(ProcessorParameter::Bypass, off ? 1.0f : 0.0f)
            : p->context()->set_parameter(ProcessorParameter::EnhancementLevel, off ? 0.0f : 1.0f);
    if (!s.ok() || !p->process(r.out.data() + k * block, block).ok()) {
      throw std::runtime_error("process failed");
    }
  }
  return r;
}

TEST(StreamRecovery, ResumingEnhancementOnASteadyToneHasNoDropout) {
  for (const ModelCase& m : models()) {
    if (m.load() == nullptr) continue;
    for (std::size_t block : {std::size_t{480}, std::size_t{512}}) {
      for (bool use_bypass : {true, false}) {
        SCOPED_TRACE(std::string(m.name) + ", block " + std::to_string(block) +
                     (use_bypass ? ", bypass" : ", level 0"));
        const SwitchRun r = run_switches(m.load(), block, use_bypass);
        // Past the start of the stream (zeros through the delay, then one frame to fill).
        const std::size_t start = r.delay + 2 * r.fft;
        // A switch shows in the output of its own call, and settles within a delay and a frame.
        auto near = [&](std::size_t i, const std::vector<std::size_t>& at) {
          for (std::size_t s : at) {
            if (i + 2 * block >= s && i < s + r.delay + r.fft + 2 * block) return true;
          }
          return false;
        };
        // Hop by hop, no hop around a resume may be much quieter than the quietest hop of the
        // steady stretches, wet or dry (the tone is steady, so all of them carry it).
        float steady = std::numeric_limits<float>::max();
        float resuming = std::numeric_limits<float>::max();
        for (std::size_t i = start; i + r.hop <= r.out.size(); i += r.hop) {
          double e = 0.0;
          for (std::size_t j = i; j < i + r.hop; ++j) e += double{r.out[j]} * r.out[j];
          const auto rms = static_cast<float>(std::sqrt(e / static_cast<double>(r.hop)));
          if (near(i, r.resumed) || near(i + r.hop - 1, r.resumed)) {
            resuming = std::min(resuming, rms);
          } else if (!near(i, r.stopped) && !near(i + r.hop - 1, r.stopped)) {
            steady = std::min(steady, rms);
          }
        }
        ASSERT_LT(steady, std::numeric_limits<float>::max());
        EXPECT_GE(resuming, 0.75f * steady);
        if (std::string(m.name) == "identity") {
          // Wet and dry are the same signal here: the output is the delayed input throughout.
          const auto expected = testing::delayed(r.in, r.delay);
          std::size_t off = 0;
          for (std::size_t i = 0; i < r.out.size(); ++i) {
            off += !(std::fabs(r.out[i] - expected[i]) <= 1e-5f);
          }
          EXPECT_EQ(off, 0u) << "samples away from the delayed input";
        }
      }
    }
  }
}

}  // namespace
}  // namespace qel::engine
