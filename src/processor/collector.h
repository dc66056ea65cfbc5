// The two halves of audio-quality analysis. The collector runs on the audio thread: it re-blocks
// audio to the model hop, transforms each hop and writes that spectrum into a frame ring that
// keeps the newest analysis_frames. The analyzer runs on any other thread: it copies the newest
// analysis_frames spectra out of the ring and runs the analysis network over them. They share only
// that ring and two atomics; the collector never waits, and writes one spectrum per hop whatever
// the window's length.
#pragma once

#include <array>
#include <atomic>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/aligned_buffer.h"
#include "common/failure.h"
#include "dsp/adapter_core.h"
#include "dsp/frame_ring.h"
#include "model_runner/runtime_model.h"
#include "processor/model_pipeline.h"
#include "qelmodel/model_storage.h"
#include "telemetry/session.h"

namespace qel::engine {

// The seven named scores of one analysis, in the order of the C record.
struct AnalysisScores {
  float risk_score = 0.0f;
  float speaker_reverb = 0.0f;
  float speaker_loudness = 0.0f;
  float interfering_speech = 0.0f;
  float media_speech = 0.0f;
  float noise = 0.0f;
  float packet_loss = 0.0f;
};

// The ten raw values r0..r9 as named scores; w are the model's three risk weights.
AnalysisScores scores_from_raw(const std::array<float, 10>& r, const std::array<float, 3>& w);

// What the two halves share: the configured host rate, the reset requests and the spectra.
struct AnalyzerPairState {
  AnalyzerPairState(std::size_t bins, std::size_t frames) : spectra(bins, frames) {}

  std::atomic<std::uint32_t> sample_rate{0};
  // Requests not yet carried out. The collector takes away only those it saw before clearing,
  // so one that arrives during a clear stays pending (and analyses stay on silence) until the
  // next buffer call clears again.
  std::atomic<std::uint32_t> reset_requests{0};
  dsp::FrameRing<std::complex<float>> spectra;
};

class Collector {
 public:
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Allocates every buffer for the configuration; a failure (AudioConfigUnsupported) leaves the
  // collector uninitialised and the collected spectra as they were.
  EngineStatus initialize(std::uint32_t sample_rate, std::size_t block_size, bool variable);

  // Audio thread: never allocates, locks or blocks. The samples are only read; non-finite
  // samples are analysed as silence.
  EngineStatus buffer(std::span<const float> audio);

  bool initialized() const { return initialized_; }
  std::size_t hop_size() const { return adapter_.hop_size(); }

 private:
  friend struct AnalyzerPair;
  Collector(std::shared_ptr<const model::ModelStorage> model,
            std::shared_ptr<AnalyzerPairState> shared);

  std::shared_ptr<const model::ModelStorage> model_;
  std::shared_ptr<AnalyzerPairState> shared_;
  dsp::AdapterCore<float> adapter_;
  ModelPipeline pipeline_;
  bool initialized_ = false;
};

class Analyzer {
 public:
  Analyzer(const Analyzer&) = delete;
  Analyzer& operator=(const Analyzer&) = delete;

  // One analysis of the newest window, or of silence while a reset is pending. An inconsistent
  // window or model, a network that cannot run, or a copy the collector kept overtaking, is an
  // internal failure.
  EngineResult<AnalysisScores> analyze();
  // Real-time safe: analyses run on silence until the collector's next buffer call clears its
  // buffers.
  void request_reset() { shared_->reset_requests.fetch_add(1, std::memory_order_acq_rel); }

  std::uint64_t analysed_samples() const { return analysed_samples_; }

 private:
  friend struct AnalyzerPair;
  EngineResult<AnalysisScores> analyze_snapshot();
  Analyzer(std::shared_ptr<const model::ModelStorage> model, runner::RuntimeModel runtime,
           std::shared_ptr<AnalyzerPairState> shared,
           std::unique_ptr<telemetry::TelemetrySession> telemetry);

  std::shared_ptr<const model::ModelStorage> model_;
  runner::RuntimeModel runtime_;
  std::shared_ptr<AnalyzerPairState> shared_;
  AlignedBuffer<std::complex<float>> window_;  // the newest spectra, copied per analysis
  AlignedBuffer<std::complex<float>> silence_;
  std::size_t expected_len_ = 0;
  std::size_t bins_ = 0;
  std::size_t hop_size_ = 0;
  std::uint32_t sample_rate_ = 0;
  std::size_t min_frames_ = 0, max_frames_ = 0;
  std::array<float, 3> weights_{};
  std::uint64_t analysed_samples_ = 0;
  // Export settings come from the environment only; null while export is off.
  std::unique_ptr<telemetry::TelemetrySession> telemetry_;
};

// Both halves over one analysis model; the collector starts uninitialised. Either half may be
// destroyed first.
struct AnalyzerPair {
  std::unique_ptr<Collector> collector;
  std::unique_ptr<Analyzer> analyzer;

  // ModelTypeUnsupported for anything but an analysis network with Analysis metadata;
  // ModelInvalid for records that disagree with their tensors or the framing, or a framing too
  // fine for the audio thread (see collector_framing_problem); Internal when
  // export is on and the telemetry thread cannot be started.
  static EngineResult<AnalyzerPair> create(std::shared_ptr<const model::ModelStorage> model);
  // Over a runner bound elsewhere (tests, tools); the model gives the framing and counts.
  static EngineResult<AnalyzerPair> create(std::shared_ptr<const model::ModelStorage> model,
                                           runner::RuntimeModel runtime);
};

}  // namespace qel::engine
