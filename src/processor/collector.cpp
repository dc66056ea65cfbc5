/*
 * Turns streamed audio into a window of spectra and, on request, into quality scores.
 * Collector::buffer() gathers blocks into hops, transforms each hop and pushes its spectrum into a
 * ring; Analyzer::analyze() copies the ring's newest window, runs the network over it and maps the
 * raw output to scores. The two halves meet only in the AnalyzerPairState they share, which holds
 * the ring, the sample rate and a count of reset requests. While that count is above zero the
 * analyzer works on silence, and buffer() brings it down after clearing the ring.
 * Collector::initialize() has to succeed before buffer() accepts audio.
 */
#include "processor/collector.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "common/checked_math.h"
#include "common/denormals.h"
#include "processor/realtime_processor.h"
#include "qelmodel/metadata.h"

namespace qel::engine {

// The weights do not follow the raw order: w[0] goes with r[2], w[1] with r[0] and w[2] with r[1].
// With r[0..2] = 0.2, 0.5, 0.1 and w = 1, 2, 4 the risk is 0.1 + 0.4 + 2.0 = 2.5. The other scores
// are copied unscaled, and r[8] feeds none of them.
AnalysisScores scores_from_raw(const std::array<float, 10>& r, const std::array<float, 3>& w) {
  AnalysisScores s;
  // Single precision, in this order of operations.
  const float first = r[2] * w[0] + r[0] * w[1];
  s.risk_score = first + r[1] * w[2];
  s.speaker_reverb = r[3];
  s.speaker_loudness = r[4];
  s.noise = r[5];
  s.interfering_speech = r[6];
  s.media_speech = r[7];
  s.packet_loss = r[9];
  return s;
}

// ---- pair -------------------------------------------------------------------------------------

namespace {

// Framings that pass the container's checks but not the audio thread's budget. Each hop costs
// the collector a transform of fft_size and a spectrum written to the ring, so the hop is held
// to at least an eighth of the FFT (overlap up to 87.5%: at most four times the transforms of
// the usual 50%) and to at least 1 ms (at most ten hops in a 10 ms block). A hop of one sample
// with an fft of 320 would take 320 transforms per 320 samples.
constexpr std::size_t kMaxOverlapFactor = 8;
constexpr std::uint64_t kMaxHopsPerSecond = 1000;

// Returns the reason for a refusal, or null when the framing is acceptable. With an fft of 320 a
// hop of 40 passes (40 * 8 = 320) and 39 does not.
const char* collector_framing_problem(const model::AnalysisMetadata& m) {
  if (m.analysis_frames == 0) return "analysis_frames is 0";
  if (m.stft.hop_size * kMaxOverlapFactor < m.stft.fft_size) return "hop below fft_size / 8";
  // Multiplying instead of dividing keeps the limit exact: at 44100 Hz a hop of 44 gives 44000 and
  // is refused, 45 passes. The cast widens the product before it can wrap.
  if (static_cast<std::uint64_t>(m.stft.hop_size) * kMaxHopsPerSecond < m.stft.sample_rate) {
    return "hop below 1 ms";
  }
  return nullptr;
}

}  // namespace

// Kind and metadata are checked before from_model(), so an unsuitable model is refused before a
// runner is built for it.
EngineResult<AnalyzerPair> AnalyzerPair::create(std::shared_ptr<const model::ModelStorage> model) {
  QEL_CHECK(model != nullptr, "an analyzer pair needs a loaded model");
  const model::ModelMetadata& metadata = model->model().metadata();
  const auto* meta = metadata.get_if<model::AnalysisMetadata>();
  if (meta == nullptr ||
      runner::runner_kind_for(metadata.kind(), model->model().network().kind()) !=
          runner::RunnerKind::Analyzer) {
    return make_err(FailureKind::ModelTypeUnsupported);
  }
  if (model::metadata_problem(metadata) != nullptr) return make_err(FailureKind::ModelInvalid);
  EngineResult<runner::RuntimeModel> runtime = runner::RuntimeModel::from_model(model);
  if (!runtime.ok()) return make_err(runtime.error());
  return create(std::move(model), std::move(runtime.value()));
}

// Repeats the checks because a caller may bring a runtime built elsewhere, and adds the framing
// limits, which therefore hold for both overloads.
EngineResult<AnalyzerPair> AnalyzerPair::create(std::shared_ptr<const model::ModelStorage> model,
                                                runner::RuntimeModel runtime) {
  QEL_CHECK(model != nullptr, "an analyzer pair needs a loaded model");
  const auto* meta = model->model().metadata().get_if<model::AnalysisMetadata>();
  if (meta == nullptr || runtime.analysis() == nullptr) {
    return make_err(FailureKind::ModelTypeUnsupported);
  }
  if (model::metadata_problem(model->model().metadata()) != nullptr ||
      collector_framing_problem(*meta) != nullptr) {
    return make_err(FailureKind::ModelInvalid);
  }

  // One ring slot is a spectrum of fft_size / 2 + 1 bins (161 for an fft of 320), and the ring is
  // sized by analysis_frames, the window the analyzer copies out.
  auto shared =
      std::make_shared<AnalyzerPairState>(meta->stft.fft_size / 2 + 1, meta->analysis_frames);
  std::unique_ptr<Collector> collector(new Collector(model, shared));
  // The id is read here because the runtime is moved into the analyzer below.
  telemetry::TelemetrySession::Started session =
      telemetry::TelemetrySession::start({}, runtime.info().id(), false);
  if (session.failed) return make_err(FailureKind::Internal);
  std::unique_ptr<Analyzer> analyzer(new Analyzer(std::move(model), std::move(runtime),
                                                  std::move(shared), std::move(session.session)));
  return AnalyzerPair{std::move(collector), std::move(analyzer)};
}

// ---- collector --------------------------------------------------------------------------------

Collector::Collector(std::shared_ptr<const model::ModelStorage> model,
                     std::shared_ptr<AnalyzerPairState> shared)
    : model_(std::move(model)), shared_(std::move(shared)), pipeline_(model_->model().metadata()) {}

EngineStatus Collector::initialize(std::uint32_t sample_rate, std::size_t block_size,
                                   bool variable) {
  // Cleared first, so that after a failed call buffer() answers NotInitialized instead of running
  // on half-changed settings.
  initialized_ = false;
  if (sample_rate < kMinSampleRate || sample_rate > kMaxSampleRate) {
    return make_err(FailureKind::AudioConfigUnsupported);
  }
  const model::StftConfig stft = model_->model().metadata().stft();
  // The model's hop expressed at the caller's rate: 160 samples at 16000 Hz become 480 at 48000
  // Hz.
  const std::optional<std::uint64_t> hop = mul_div(sample_rate, stft.hop_size, stft.sample_rate);
  if (!hop) return make_err(FailureKind::AudioConfigUnsupported);
  try {
    // The adapter goes first because the pipeline is initialized with its latency.
    if (EngineStatus s = adapter_.prepare(block_size, *hop, variable); !s.ok()) return s;
    if (EngineStatus s = pipeline_.initialize(sample_rate, adapter_.latency()); !s.ok()) return s;
  } catch (const std::bad_alloc&) {
    return make_err(FailureKind::AudioConfigUnsupported);
  }
  // buffer() pops hops of the adapter's size and hands them to the pipeline's transform, so the
  // two sizes must agree.
  if (pipeline_.hop_size() != adapter_.hop_size()) {
    return make_err(FailureKind::AudioConfigUnsupported);
  }
  // A fresh start: the spectra collected at the previous rate no longer fit.
  shared_->spectra.clear();
  pipeline_.reset_dsp();
  shared_->sample_rate.store(sample_rate, std::memory_order_relaxed);
  initialized_ = true;
  return {};
}

EngineStatus Collector::buffer(std::span<const float> audio) {
  const ScopedDenormalsOff denormals_off;
  if (!initialized_) return make_err(FailureKind::NotInitialized);
  // Runs before the block size is checked, so a reset takes effect even if the block is then
  // refused. If two requests are seen and a third arrives during the clearing, subtracting two
  // leaves one pending.
  if (const std::uint32_t requests = shared_->reset_requests.load(std::memory_order_acquire);
      requests != 0) {
    adapter_.input().clear();
    pipeline_.clear_dry_delay();
    pipeline_.reset_dsp();
    shared_->spectra.clear();  // empty before the requests count as done
    // Only the requests seen above are done: one made meanwhile keeps analyses on silence
    // until the next call clears again.
    shared_->reset_requests.fetch_sub(requests, std::memory_order_acq_rel);
  }
  const std::size_t n = audio.size();
  // A variable adapter takes any length up to the block size, including an empty block; a fixed
  // one takes exactly the block size.
  const bool block_ok =
      adapter_.variable() ? n <= adapter_.block_size() : n == adapter_.block_size();
  if (!block_ok) return make_err(FailureKind::AudioConfigMismatch);
  QEL_CHECK(adapter_.input().push(audio) == n, "input ring must take the whole block");

  const std::span<float> hop = adapter_.hop_scratch();
  const std::span<std::complex<float>> spectrum = pipeline_.spectrum();
  // A call may complete no hop, one or several; the remainder waits in the input ring. From an
  // empty ring with a hop of 480, blocks of 200 yield the first spectrum on the third call and
  // leave 120 samples.
  while (adapter_.input().occupied() >= hop.size()) {
    adapter_.input().pop(hop);
    for (float& v : hop) {
      // A single NaN or infinity would spread through the transform across the spectrum and stay
      // in the ring for later analyses.
      if (!std::isfinite(v)) v = 0.0f;
    }
    pipeline_.transform().forward(hop, spectrum);
    shared_->spectra.push(spectrum);
  }
  return {};
}

// ---- analyzer ---------------------------------------------------------------------------------

Analyzer::Analyzer(std::shared_ptr<const model::ModelStorage> model, runner::RuntimeModel runtime,
                   std::shared_ptr<AnalyzerPairState> shared,
                   std::unique_ptr<telemetry::TelemetrySession> telemetry)
    : model_(std::move(model)),
      runtime_(std::move(runtime)),
      shared_(std::move(shared)),
      telemetry_(std::move(telemetry)) {
  // The dereference relies on create() having established that the metadata is of the analysis
  // kind. It reads model_, since the parameter has already been moved from.
  const auto& meta = *model_->model().metadata().get_if<model::AnalysisMetadata>();
  bins_ = meta.stft.fft_size / 2 + 1;
  hop_size_ = meta.stft.hop_size;
  sample_rate_ = meta.stft.sample_rate;
  min_frames_ = meta.analysis_count;
  max_frames_ = meta.analysis_frames;
  expected_len_ = meta.analysis_frames * bins_;
  window_.reset(expected_len_);
  silence_.reset(expected_len_);
  std::copy(std::begin(meta.postprocessing.weights), std::end(meta.postprocessing.weights),
            weights_.begin());
}

// The report is sent for failed analyses too, with the duration counted so far.
EngineResult<AnalysisScores> Analyzer::analyze() {
  const telemetry::TelemetryUpdater updater(telemetry_ ? telemetry_->writer() : nullptr);
  EngineResult<AnalysisScores> scores = analyze_snapshot();
  // The analysed duration so far, as the processor reports its processed duration.
  telemetry::CallReport report;
  report.sample_rate = sample_rate_;
  report.processed_ms = mul_div(analysed_samples_, 1000, sample_rate_)
                            .value_or(std::numeric_limits<std::uint64_t>::max());
  updater.finish(report);
  return scores;
}

EngineResult<AnalysisScores> Analyzer::analyze_snapshot() {
  std::span<const std::complex<float>> input = {silence_.data(), silence_.size()};
  if (shared_->reset_requests.load(std::memory_order_acquire) == 0) {
    // The sizes must match because the copy fills the whole window; a mismatch or a refused copy
    // fails the analysis.
    if (window_.size() != shared_->spectra.frames() * shared_->spectra.frame_len() ||
        !shared_->spectra.copy_newest({window_.data(), window_.size()})) {
      return make_err(FailureKind::Internal);
    }
    input = {window_.data(), window_.size()};
  }
  // bins_ is tested before the remainder is taken, which rules out a division by zero.
  if (input.size() != expected_len_ || bins_ == 0 || input.size() % bins_ != 0 ||
      sample_rate_ == 0 || hop_size_ == 0) {
    return make_err(FailureKind::Internal);
  }
  const std::size_t frames = input.size() / bins_;
  if (frames < min_frames_ || frames > max_frames_) return make_err(FailureKind::Internal);
  std::uint64_t added = 0;
  // Each call adds its whole window, even if it overlaps the previous one or is silence: 100
  // frames at a hop of 160 add 16000 samples. The builtins store a wrapped value on overflow, so
  // the total is then pinned to the maximum.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(frames), hop_size_, &added) ||
      __builtin_add_overflow(analysed_samples_, added, &analysed_samples_)) {
    analysed_samples_ = std::numeric_limits<std::uint64_t>::max();
  }
  runner::AnalysisModelInterface* runner = runtime_.analysis();
  if (runner == nullptr) return make_err(FailureKind::Internal);
  try {
    return scores_from_raw(runner->process(input).values, weights_);
  } catch (const Fatal&) {
    return make_err(FailureKind::Internal);
  }
}

}  // namespace qel::engine
