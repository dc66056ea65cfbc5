// The collector and analyzer: window arithmetic against an independent transform of the same
// stream, the shared reset, refusals, and the lock-free hand-over under two threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/model_writer.h"
#include "dsp/virtual_rate_stft.h"
#include "model_runner/stub_runners.h"
#include "processor/collector.h"

namespace qel::engine {
namespace {

using model::ModelKind;
using model::NetworkKind;
using Frames = std::vector<std::complex<float>>;

constexpr std::size_t kFrames = 10;  // analysis_frames of the test model
// 320 / 2 + 1 bins, so one snapshot holds 10 * 161 = 1610 complex values, frame after frame.
constexpr std::size_t kBins = 161;   // fft 320

// Keeps a copy of every input it is given and returns a recognisable raw record.
class RecordingAnalysis : public testing::StubInfo<runner::AnalysisModelInterface> {
 public:
  using StubInfo::StubInfo;
  runner::AnalysisOutput process(std::span<const runner::Complex> spectra) override {
    // Copies the input, because tests compare it after the call has returned; the next analysis
    // overwrites the copy.
    last.assign(spectra.begin(), spectra.end());
    ++calls;
    runner::AnalysisOutput out;
    for (std::size_t i = 0; i < out.values.size(); ++i) out.values[i] = 0.5f + 0.01f * i;
    return out;
  }
  Frames last;
  // Lets a test show that a failed analysis never reached the runner.
  std::size_t calls = 0;
};

struct Pair {
  AnalyzerPair pair;
  // Not owning: the stub is moved into the pair, so read this only while the pair's analyzer is
  // alive.
  RecordingAnalysis* runner = nullptr;
};

std::shared_ptr<const model::ModelStorage> analysis_model(
    std::size_t frames = kFrames,
    model::StftConfig stft = testing::periodic_hann(16000, 320, 320, 160)) {
  return testing::load(ModelKind::Analysis, NetworkKind::ObservabilityUnet,
                       {.stft = stft, .analysis_frames = frames});
}

EngineResult<AnalyzerPair> create_with_stub(std::shared_ptr<const model::ModelStorage> model,
                                            RecordingAnalysis** raw = nullptr) {
  auto stub = std::make_unique<RecordingAnalysis>(model->model().metadata());
  if (raw != nullptr) *raw = stub.get();
  return AnalyzerPair::create(model, runner::RuntimeModel::from_analysis_runner(std::move(stub)));
}

// Injects the recording stub through the create overload that takes a finished runtime model. The
// writer's placeholder network records are not bound on this path, whereas create with the model
// alone refuses them.
Pair make_pair(std::size_t frames = kFrames) {
  auto model = analysis_model(frames);
  auto stub = std::make_unique<RecordingAnalysis>(model->model().metadata());
  // Taken before the unique_ptr is moved away; the object itself stays at the same address.
  RecordingAnalysis* raw = stub.get();
  auto created =
      AnalyzerPair::create(model, runner::RuntimeModel::from_analysis_runner(std::move(stub)));
  // Throws because gtest's ASSERT macros need a function that returns void.
  if (!created.ok()) throw std::runtime_error("pair creation failed");
  return Pair{std::move(created.value()), raw};
}

// A fixed seed makes the signal repeatable, so the expected snapshot can be computed from the same
// samples.
std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 0.3f);
  std::vector<float> x(n);
  for (float& v : x) v = d(rng);
  return x;
}

// What the snapshot must hold after `stream` (all samples since the last reset or initialise):
// one fresh host-rate transform per complete hop, the newest kFrames oldest first, zeros after.
Frames expected_snapshot(const std::vector<float>& stream, std::uint32_t rate) {
  const model::StftConfig stft = testing::periodic_hann(16000, 320, 320, 160);
  // The stream is transformed at the host rate, so the hop counts host samples and depends on the
  // rate given.
  dsp::VirtualRateStft t(stft, rate, stft.sample_rate);
  const std::size_t hop = t.hop_size();
  std::vector<Frames> frames;
  // An incomplete hop at the end is left out: 33 blocks of 100 samples are 3300 samples, which
  // make 20 hops of 160 and leave 100 over.
  for (std::size_t s = 0; s + hop <= stream.size(); s += hop) {
    Frames f(t.model_bins());
    t.forward(std::span<const float>(stream.data() + s, hop), f);
    frames.push_back(std::move(f));
  }
  Frames out(kFrames * kBins);
  const std::size_t keep = std::min(frames.size(), kFrames);
  // With 35 hops, keep is 10 and frames 25 to 34 land in rows 0 to 9. With three hops, rows 0 to 2
  // are filled and rows 3 to 9 keep the zeros the vector started with.
  for (std::size_t k = 0; k < keep; ++k) {
    std::copy(frames[frames.size() - keep + k].begin(), frames[frames.size() - keep + k].end(),
              out.begin() + k * kBins);
  }
  return out;
}

// A size mismatch is recorded as a failure, after which the common part is still compared, so the
// loop never reads past the shorter vector.
float max_difference(const Frames& a, const Frames& b) {
  EXPECT_EQ(a.size(), b.size());
  float m = 0.0f;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

struct ScheduleCase {
  const char* what;
  std::uint32_t rate;
  std::size_t block;
  bool variable;
  std::vector<std::size_t> calls;  // samples per buffer call
  std::size_t reset_after = 0;     // calls before the analyzer's reset (0: none)
};

// Feeds one noise stream in different block patterns and compares the analysed window with
// expected_snapshot. How the stream was cut into calls must not change the result.
TEST(CollectorSchedule, SnapshotHoldsTheNewestHopsOfTheStream) {
  // The variable case adds up to 1587 samples, so nine whole hops and one zero row, and includes
  // an empty call. In "after reset", 3 of the 18 blocks follow the reset, so just three rows are
  // filled.
  const std::vector<ScheduleCase> cases = {
      {"too little audio", 16000, 100, false, {100}},
      {"exactly one window", 16000, 160, false, std::vector<std::size_t>(kFrames, 160)},
      {"one hop short of a window", 16000, 160, false, std::vector<std::size_t>(kFrames - 1, 160)},
      {"several windows", 16000, 160, false, std::vector<std::size_t>(35, 160)},
      {"blocks unrelated to the hop", 16000, 100, false, std::vector<std::size_t>(33, 100)},
      {"variable blocks", 16000, 256, true, {256, 17, 0, 200, 256, 1, 255, 256, 90, 256}},
      {"after reset", 16000, 160, false, std::vector<std::size_t>(18, 160), 15},
      {"reset before anything", 16000, 160, false, std::vector<std::size_t>(4, 160), 1},
      {"48 kHz", 48000, 480, false, std::vector<std::size_t>(14, 480)},
      {"44.1 kHz", 44100, 512, false, std::vector<std::size_t>(20, 512)},
      {"8 kHz", 8000, 80, false, std::vector<std::size_t>(12, 80)},
  };
  for (const ScheduleCase& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p = make_pair();
    Collector& col = *p.pair.collector;
    Analyzer& an = *p.pair.analyzer;
    ASSERT_TRUE(col.initialize(c.rate, c.block, c.variable).ok());
    std::size_t total = 0;
    for (std::size_t n : c.calls) total += n;
    const std::vector<float> x = noise(total, 7);
    std::size_t pos = 0, since_reset = 0;
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      // The reset is requested between two calls, before the call with this index; zero turns it
      // off.
      if (c.reset_after != 0 && i == c.reset_after) {
        an.request_reset();
        // Until the collector's next call, analyses run on silence.
        ASSERT_TRUE(an.analyze().ok());
        EXPECT_EQ(max_difference(p.runner->last, Frames(kFrames * kBins)), 0.0f);
        // From here on only later samples count, so the expected stream starts at the current
        // position.
        since_reset = pos;
      }
      ASSERT_TRUE(col.buffer(std::span<const float>(x.data() + pos, c.calls[i])).ok());
      pos += c.calls[i];
    }
    ASSERT_TRUE(an.analyze().ok());
    const std::vector<float> stream(x.begin() + since_reset, x.end());
    EXPECT_LT(max_difference(p.runner->last, expected_snapshot(stream, c.rate)), 1e-5f);
  }
}

// No initialise and no audio are needed before the first analysis: the window starts out as zeros
// and still counts as full, 10 * 160 = 1600 samples.
TEST(CollectorSchedule, AnalysisRightAfterCreationRunsOnSilence) {
  Pair p = make_pair();
  auto r = p.pair.analyzer->analyze();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(p.runner->last, Frames(kFrames * kBins));
  EXPECT_EQ(p.pair.analyzer->analysed_samples(), kFrames * 160);
}

// A refused call must leave the last good window as it was. Each refusal is therefore followed by
// an analysis that has to see exactly the same values as before it.
TEST(CollectorRefusals, CallsOutsideTheConfigurationLeaveTheSnapshot) {
  Pair p = make_pair();
  Collector& col = *p.pair.collector;
  const std::vector<float> x = noise(4000, 3);
  EXPECT_EQ(col.buffer(std::span<const float>(x.data(), 160)).error(), FailureKind::NotInitialized);
  ASSERT_TRUE(col.initialize(16000, 160, false).ok());
  // Five blocks of 160 are 800 samples, so the reference window has five filled rows and five of
  // zeros.
  for (std::size_t i = 0; i < 5; ++i) ASSERT_TRUE(col.buffer({x.data() + i * 160, 160}).ok());
  ASSERT_TRUE(p.pair.analyzer->analyze().ok());
  // Kept as a copy because every later analysis replaces the recorded input.
  const Frames before = p.runner->last;
  const Frames expected = expected_snapshot(std::vector<float>(x.begin(), x.begin() + 800), 16000);
  EXPECT_LT(max_difference(before, expected), 1e-5f);

  struct Bad {
    const char* what;
    // Holds the call unexecuted, so that each refusal runs on its own inside the loop with its own
    // analysis after it.
    std::function<EngineStatus()> call;
    FailureKind kind;
  };
  // With a fixed block size of 160, one sample less and one more are both refused.
  const std::vector<Bad> bad = {
      {"short block",
       [&] {
         return col.buffer({x.data(), 159});
       },
       FailureKind::AudioConfigMismatch},
      {"long block",
       [&] {
         return col.buffer({x.data(), 161});
       },
       FailureKind::AudioConfigMismatch},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    auto s = b.call();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), b.kind);
    ASSERT_TRUE(p.pair.analyzer->analyze().ok());
    EXPECT_EQ(p.runner->last, before);
  }
  // Refused configurations: the collector is uninitialised, the snapshot stays.
  const std::vector<std::tuple<std::uint32_t, std::size_t>> configs = {
      {7999, 160}, {192001, 160}, {16000, 0}};
  // 7999 Hz is one below the 8000 Hz that the schedule test accepts. A refused initialise also
  // drops the working configuration from before, so a block that used to be accepted now gives
  // NotInitialized.
  for (auto [rate, block] : configs) {
    SCOPED_TRACE(std::to_string(rate) + " Hz, block " + std::to_string(block));
    EXPECT_EQ(col.initialize(rate, block, false).error(), FailureKind::AudioConfigUnsupported);
    EXPECT_FALSE(col.initialized());
    EXPECT_EQ(col.buffer({x.data(), 160}).error(), FailureKind::NotInitialized);
    ASSERT_TRUE(p.pair.analyzer->analyze().ok());
    EXPECT_EQ(p.runner->last, before);
  }
  // A reset requested while uninitialised is carried out by the first call after initialise.
  p.pair.analyzer->request_reset();
  ASSERT_TRUE(col.initialize(16000, 160, false).ok());
  // Only this block may be visible afterwards: the pending reset discards the five earlier hops,
  // which had survived the refused configurations.
  ASSERT_TRUE(col.buffer({x.data(), 160}).ok());
  ASSERT_TRUE(p.pair.analyzer->analyze().ok());
  EXPECT_LT(
      max_difference(p.runner->last,
                     expected_snapshot(std::vector<float>(x.begin(), x.begin() + 160), 16000)),
      1e-5f);
}

TEST(CollectorRefusals, NonFiniteSamplesAreAnalysedAsSilence) {
  Pair p = make_pair();
  ASSERT_TRUE(p.pair.collector->initialize(16000, 160, false).ok());
  std::vector<float> x = noise(1600, 5), clean = x;
  // Every seventh sample is spoilt, infinity at even positions and NaN at odd ones, while clean
  // has zero in the same places. The match at the end shows that single samples are replaced and
  // their neighbours in the block kept.
  for (std::size_t i = 0; i < x.size(); i += 7) {
    x[i] = i % 2 ? NAN : INFINITY;
    clean[i] = 0.0f;
  }
  for (std::size_t i = 0; i < 10; ++i)
    ASSERT_TRUE(p.pair.collector->buffer({x.data() + i * 160, 160}).ok());
  ASSERT_TRUE(p.pair.analyzer->analyze().ok());
  EXPECT_LT(max_difference(p.runner->last, expected_snapshot(clean, 16000)), 1e-5f);
}

TEST(AnalyzerScores, RawRecordBecomesTheSevenScores) {
  // Ten distinct values, so each score can be traced back to one index.
  const std::array<float, 10> r{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f};
  struct Case {
    std::array<float, 3> w;
    float risk;
  };
  // The first three cases isolate one weight each: the first weight selects r[2], the second r[0]
  // and the third r[1]. The last gives 0.09 + 0.03 + 0.08 = 0.2. The comparison is exact, so the
  // expected sum is written in a fixed order of operations; regrouping it could change the last
  // bit.
  for (const Case& c : {Case{{1, 0, 0}, 0.3f}, Case{{0, 1, 0}, 0.1f}, Case{{0, 0, 1}, 0.2f},
                        Case{{0.3f, 0.3f, 0.4f}, (0.3f * 0.3f + 0.1f * 0.3f) + 0.2f * 0.4f}}) {
    const AnalysisScores s = scores_from_raw(r, c.w);
    EXPECT_EQ(s.risk_score, c.risk);
    EXPECT_EQ(s.speaker_reverb, 0.4f);
    EXPECT_EQ(s.speaker_loudness, 0.5f);
    EXPECT_EQ(s.noise, 0.6f);
    EXPECT_EQ(s.interfering_speech, 0.7f);
    EXPECT_EQ(s.media_speech, 0.8f);
    // Comes from r[9]; the value 0.9 at r[8] is not expected in any score checked here.
    EXPECT_EQ(s.packet_loss, 1.0f);
  }
}

TEST(AnalyzerPairCreate, RefusesOtherKindsAndAnalysesFailOnAnInconsistentModel) {
  // The third pair has the right model kind with a network that does not belong to it, so checking
  // the metadata kind alone would not be enough.
  for (auto [m, n] : {std::pair{ModelKind::Enhancement, NetworkKind::Identity},
                      std::pair{ModelKind::Vad, NetworkKind::DfnVad},
                      std::pair{ModelKind::Analysis, NetworkKind::Dfn}}) {
    auto created = AnalyzerPair::create(testing::load(m, n));
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error(), FailureKind::ModelTypeUnsupported);
  }
  // The writer's placeholder records do not fit an analysis network.
  auto invalid = AnalyzerPair::create(analysis_model());
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error(), FailureKind::ModelInvalid);
  // analysis_count (2 in the writer) above analysis_frames: every analysis is an internal failure.
  Pair p = make_pair(1);
  // Creation succeeded with this model, so the mismatch shows up at the first analysis, and the
  // runner is not called at all.
  auto r = p.pair.analyzer->analyze();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), FailureKind::Internal);
  EXPECT_EQ(p.runner->calls, 0u);
}

// Framings the container allows but whose hops would swamp the audio thread: the hop must be at
// least an eighth of the FFT and at least 1 ms.
TEST(AnalyzerPairCreate, RefusesFramingsTooFineForTheAudioThread) {
  struct Case {
    const char* what;
    std::uint32_t rate;
    std::size_t fft, hop, frames;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"10 ms hop, half the fft", 16000, 320, 160, kFrames, true},
      {"hop an eighth of the fft", 16000, 320, 40, kFrames, true},
      {"hop just below an eighth", 16000, 320, 39, kFrames, false},
      {"hop of one sample, 2000 frames", 16000, 320, 1, 2000, false},
      {"hop of 1 ms", 48000, 96, 48, kFrames, true},
      {"hop just below 1 ms", 48000, 96, 47, kFrames, false},
      {"hop of 1 ms at 8 kHz", 8000, 16, 8, kFrames, true},
      {"no frames", 16000, 320, 160, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto created = create_with_stub(
        analysis_model(c.frames, testing::periodic_hann(c.rate, c.fft, c.fft, c.hop)));
    if (c.accepted) {
      ASSERT_TRUE(created.ok());
      ASSERT_TRUE(created.value().collector->initialize(c.rate, c.rate / 100, false).ok());
      const std::vector<float> x(c.rate / 100, 0.25f);
      EXPECT_TRUE(created.value().collector->buffer(x).ok());
      EXPECT_TRUE(created.value().analyzer->analyze().ok());
    } else {
      ASSERT_FALSE(created.ok());
      EXPECT_EQ(created.error(), FailureKind::ModelInvalid);
    }
  }
}

TEST(AnalyzerPairCreate, EitherHalfMayGoFirst) {
  Pair p = make_pair();
  const std::vector<float> x = noise(1600, 9);
  ASSERT_TRUE(p.pair.collector->initialize(16000, 160, false).ok());
  for (std::size_t i = 0; i < 10; ++i)
    ASSERT_TRUE(p.pair.collector->buffer({x.data() + i * 160, 160}).ok());
  // The window has to outlive the collector that filled it, since the analyzer reads it
  // afterwards.
  p.pair.collector.reset();
  ASSERT_TRUE(p.pair.analyzer->analyze().ok());
  EXPECT_LT(max_difference(p.runner->last, expected_snapshot(x, 16000)), 1e-5f);
  Pair q = make_pair();
  // The opposite order: the collector goes on accepting audio when no analyzer is left to read it.
  q.pair.analyzer.reset();
  ASSERT_TRUE(q.pair.collector->initialize(16000, 160, false).ok());
  EXPECT_TRUE(q.pair.collector->buffer({x.data(), 160}).ok());
}

// One thread pushes 10 ms blocks of a signal that is constant within each hop and steps up by
// one from hop to hop, while another analyses. The DC bin of the frame ending with hop j is then
// (j + c) times a fixed step (c from the window's halves), so in every snapshot neighbouring
// frames differ by exactly one step: nothing lost, duplicated or torn inside the analysed span.
TEST(CollectorHandOver, ConcurrentPushAndAnalysisSeeConsecutiveHops) {
  Pair p = make_pair();
  Collector& col = *p.pair.collector;
  Analyzer& an = *p.pair.analyzer;
  ASSERT_TRUE(col.initialize(16000, 160, false).ok());
  constexpr std::size_t kHops = 2000;
  std::atomic<bool> done{false};
  std::thread audio([&] {
    std::vector<float> block(160);
    for (std::size_t j = 0; j < kHops; ++j) {
      // Levels start at 0.001 and not at zero, so a zero DC bin can mark a row that has no audio
      // yet.
      std::fill(block.begin(), block.end(), static_cast<float>(j + 1) * 1e-3f);
      // EXPECT and not ASSERT: an early return from this lambda would skip setting done, and the
      // analysing loop would never end.
      EXPECT_TRUE(col.buffer(block).ok());
      // Paced a little, so that analyses fall between blocks.
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    done.store(true);
  });
  std::size_t checked = 0;
  double last_newest = 0.0;
  // Checks the spacing of the rows in one snapshot and returns the index of its newest hop, or -1
  // when there are too few rows to judge.
  auto newest_index = [&](const Frames& s, bool count) {
    std::vector<double> dc;
    for (std::size_t k = 0; k < kFrames && s[k * kBins] != std::complex<float>(0.0f); ++k) {
      dc.push_back(s[k * kBins].real());
    }
    // The first frame may still hold the zeros before the stream.
    if (dc.size() < 4) return -1.0;
    // Average step over rows 1 to the last: with ten rows that is eight intervals. Row 0 is left
    // out here and in the loop, as its window may reach back before the stream.
    const double step = (dc.back() - dc[1]) / static_cast<double>(dc.size() - 2);
    for (std::size_t k = 2; k < dc.size(); ++k) {
      EXPECT_NEAR(dc[k] - dc[k - 1], step, 2e-3 * step) << "frame " << k;
    }
    if (count) ++checked;
    // The quotient is the hop index plus a fraction below one, so rounding down gives the index
    // itself.
    return std::floor(dc.back() / step);
  };
  while (!done.load()) {
    ASSERT_TRUE(an.analyze().ok());
    const double newest = newest_index(p.runner->last, true);
    // Early snapshots with fewer than four filled rows carry no usable index and are skipped.
    if (newest < 0) continue;
    EXPECT_GE(newest, last_newest);  // snapshots never go back in time
    last_newest = newest;
  }
  // Joining first guarantees that all 2000 hops have been pushed before the final analysis.
  audio.join();
  // Makes sure that a fair number of analyses really ran while audio was arriving; otherwise the
  // loop could have proved nothing.
  EXPECT_GT(checked, 10u);
  ASSERT_TRUE(an.analyze().ok());
  // Hops count from zero, so the newest one must be 1999; false keeps this check out of the count
  // above.
  EXPECT_EQ(newest_index(p.runner->last, false), static_cast<double>(kHops - 1));
}

// Resets requested on the analyzer's thread while the audio thread pushes: once a request is
// made, no analysis sees a hop of a block that had been pushed before it, so the window never
// holds more frames than blocks pushed since (one more for the block under way at the
// request). A request that got lost would leave a full window of older frames.
TEST(CollectorHandOver, ResetsRequestedDuringPushesAreNeverLost) {
  Pair p = make_pair();
  Collector& col = *p.pair.collector;
  Analyzer& an = *p.pair.analyzer;
  ASSERT_TRUE(col.initialize(16000, 160, false).ok());
  std::atomic<std::size_t> pushed{0};
  std::atomic<bool> stop{false};
  std::thread audio([&] {
    std::vector<float> block(160);
    for (std::size_t j = 0; !stop.load(); ++j) {
      std::fill(block.begin(), block.end(), static_cast<float>(j % 100 + 1) * 1e-3f);
      EXPECT_TRUE(col.buffer(block).ok());
      pushed.store(j + 1);
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  auto frames_held = [&] {
    std::size_t n = 0;
    for (std::size_t k = 0; k < kFrames; ++k) n += p.runner->last[k * kBins] != 0.0f;
    return n;
  };
  std::size_t full_windows = 0;
  for (int round = 0; round < 300; ++round) {
    // A full window first, so that a lost request would show.
    while (true) {
      ASSERT_TRUE(an.analyze().ok());
      if (frames_held() == kFrames) break;
      std::this_thread::yield();
    }
    ++full_windows;
    const std::size_t before = pushed.load();
    an.request_reset();
    for (int look = 0; look < 3; ++look) {
      ASSERT_TRUE(an.analyze().ok());
      const std::size_t since = pushed.load() - before;
      EXPECT_LE(frames_held(), since + 1) << "round " << round << ", look " << look;
    }
  }
  stop.store(true);
  audio.join();
  EXPECT_EQ(full_windows, 300u);
}

}  // namespace
}  // namespace qel::engine
