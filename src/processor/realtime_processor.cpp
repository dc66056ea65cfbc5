#include "processor/realtime_processor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "common/checked_math.h"
#include "common/denormals.h"

namespace qel::engine {

namespace {

// The framing the transform needs, checked again for runtime models built without a loaded
// file, and a delay line that stays expressible at the highest host rate.
bool framing_usable(const model::StftConfig& stft, std::size_t lookahead_frames) {
  if (model::stft_config_problem(stft) != nullptr) return false;
  // The delay line at the highest host rate must be expressible.
  const std::optional<std::uint64_t> fft = mul_div(stft.fft_size, kMaxSampleRate, stft.sample_rate);
  const std::optional<std::uint64_t> hop = mul_div(stft.hop_size, kMaxSampleRate, stft.sample_rate);
  if (!fft || !hop || lookahead_frames > std::numeric_limits<std::uint32_t>::max()) return false;
  const unsigned __int128 delay = static_cast<unsigned __int128>(*fft) +
                                  static_cast<unsigned __int128>(lookahead_frames + 3) * *hop;
  return delay <= std::numeric_limits<std::size_t>::max() / 2;
}

// Whether every sample is finite: x * 0 is 0 for finite x and NaN for NaN and infinities, and
// the sum of those stays 0 only if all are.
bool all_finite(std::span<const float> x) {
  float probe = 0.0f;
  for (float v : x) probe += v * 0.0f;
  return probe == 0.0f;
}

// A target-speaker model must condition its network on speaker vectors of the voiceprint's
// length; otherwise every voiceprint would be dropped and every block would fail.
bool speaker_input_fits(const model::Model& m) {
  const auto* tse = m.metadata().get_if<model::TseEnhancementMetadata>();
  const auto* dfn = m.network().get_if<model::DfnNetwork>();
  if (tse == nullptr || dfn == nullptr) return true;
  const std::optional<lattix::SpeakerFusionConfig>& fusion = dfn->config.speaker_fusion;
  return fusion && fusion->speaker_size > 0 && fusion->speaker_size == tse->voiceprint_len;
}

std::uint64_t to_ms(std::uint64_t samples, std::uint32_t rate) {
  return mul_div(samples, 1000, rate).value_or(std::numeric_limits<std::uint64_t>::max());
}

}  // namespace

EngineResult<std::unique_ptr<RealtimeProcessor>> RealtimeProcessor::create(
    std::shared_ptr<const model::ModelStorage> model, const telemetry::SessionSettings& settings) {
  // Analysis and enrollment models never become processors: refused before their networks are
  // built.
  if (model != nullptr) {
    const model::ModelKind kind = model->model().metadata().kind();
    if (kind == model::ModelKind::Analysis || kind == model::ModelKind::Enrollment) {
      return make_err(FailureKind::ModelTypeUnsupported);
    }
    if (!speaker_input_fits(model->model())) return make_err(FailureKind::ModelInvalid);
  }
  EngineResult<runner::RuntimeModel> runtime = runner::RuntimeModel::from_model(std::move(model));
  // A model the runner cannot bind keeps its reason: unsupported pair or invalid records.
  if (!runtime.ok()) return make_err(runtime.error());
  return create(std::move(runtime.value()), settings);
}

EngineResult<std::unique_ptr<RealtimeProcessor>> RealtimeProcessor::create(
    runner::RuntimeModel runtime, const telemetry::SessionSettings& settings) {
  const model::ModelMetadata& metadata = runtime.metadata();
  // Enhancement runners of both kinds, and detectors whose decision rules come with the model.
  const bool detector = runtime.vad() != nullptr && metadata.kind() == model::ModelKind::Vad;
  if (runtime.enhancement() == nullptr && !detector) {
    return make_err(FailureKind::ModelTypeUnsupported);
  }
  // The smart mixer gates on the network's speech probability: without a detector head it could
  // only fail while processing, so such a model is refused here.
  if (metadata.dynamic_oa() != nullptr && !runtime.has_detector_head()) {
    return make_err(FailureKind::ModelTypeUnsupported);
  }
  // Loading refuses these already; a runner built elsewhere gets the same limits.
  if (!framing_usable(metadata.stft(), metadata.lookahead_frames()) ||
      model::metadata_problem(metadata) != nullptr) {
    return make_err(FailureKind::ModelInvalid);
  }
  const float level = metadata.default_enhancement_level().value_or(1.0f);
  const float scale = metadata.enhancement_level_scale().value_or(1.0f);
  const bool dedicated_vad = metadata.kind() == model::ModelKind::Vad;
  telemetry::TelemetrySession::Started session =
      telemetry::TelemetrySession::start(settings, runtime.info().id(), dedicated_vad);
  if (session.failed) return make_err(FailureKind::Internal);
  return std::unique_ptr<RealtimeProcessor>(
      new RealtimeProcessor(std::move(runtime), level, scale, std::move(session.session)));
}

RealtimeProcessor::RealtimeProcessor(runner::RuntimeModel runtime, float level, float scale,
                                     std::unique_ptr<telemetry::TelemetrySession> telemetry)
    : runtime_(std::move(runtime)),
      pipeline_(runtime_.metadata()),
      level_scale_(scale),
      block_size_(runtime_.metadata().stft().hop_size),
      sample_rate_(runtime_.metadata().stft().sample_rate),
      telemetry_(std::move(telemetry)) {
  // Base delay: native rate, no re-blocking latency.
  total_delay_ = pipeline_.algorithmic_delay();
  context_ = std::make_shared<ProcessorContext>(level, total_delay_);
  if (runtime_.tse_enhancement() != nullptr) {
    const auto* tse = runtime_.metadata().get_if<model::TseEnhancementMetadata>();
    voiceprints_ = std::make_unique<VoiceprintExchange>(tse != nullptr ? tse->voiceprint_len : 0);
  }
}

EngineStatus RealtimeProcessor::set_voiceprint(const float* values, std::size_t length) {
  if (!voiceprints_) return make_err(FailureKind::ModelTypeUnsupported);
  if (length != voiceprints_->length()) return make_err(FailureKind::ParameterOutOfRange);
  voiceprints_->publish(values);
  return {};
}

EngineResult<bool> RealtimeProcessor::voiceprint(std::span<float> out) const {
  if (!voiceprints_) return make_err(FailureKind::ModelTypeUnsupported);
  return voiceprints_->latest(out);
}

void RealtimeProcessor::take_voiceprint() {
  if (!voiceprints_) return;
  const float* values = voiceprints_->take();
  if (values == nullptr) return;
  const std::size_t n = voiceprints_->length();
  // The exchange holds exactly the model's length, so the runner accepts it.
  (void)runtime_.tse_enhancement()->set_voiceprint(
      lattix::Tensor::borrowed(values, n, lattix::Shape::standard({1, n})));
}

EngineStatus RealtimeProcessor::initialize(std::uint32_t sample_rate, std::size_t block_size,
                                           bool variable) {
  initialized_ = false;
  if (sample_rate < kMinSampleRate || sample_rate > kMaxSampleRate) {
    return make_err(FailureKind::AudioConfigUnsupported);
  }
  const model::StftConfig stft = runtime_.metadata().stft();
  const std::optional<std::uint64_t> hop = mul_div(sample_rate, stft.hop_size, stft.sample_rate);
  if (!hop) return make_err(FailureKind::AudioConfigUnsupported);
  try {
    if (EngineStatus s = adapter_.prepare(block_size, *hop, variable); !s.ok()) return s;
    const std::size_t latency = adapter_.latency();
    output_.prepare(adapter_.ring_capacity(), latency);
    if (EngineStatus s = pipeline_.initialize(sample_rate, latency); !s.ok()) return s;
    std::size_t delay = 0;
    if (__builtin_add_overflow(latency, pipeline_.algorithmic_delay(), &delay)) {
      return make_err(FailureKind::AudioConfigUnsupported);
    }
    total_delay_ = delay;
  } catch (const std::bad_alloc&) {
    // A block size or rate whose buffers cannot be had is a configuration that cannot be used.
    return make_err(FailureKind::AudioConfigUnsupported);
  }
  context_->publish_delay(total_delay_);
  runtime_.reset();
  pipeline_used_ = false;
  restart_pending_ = false;

  // The counters keep the durations they represent. They are expressed at the rate of the last
  // successful configuration, so a failed initialise in between changes nothing.
  if (sample_rate != sample_rate_) {
    for (std::uint64_t* c : {&processed_samples_, &bypassed_samples_, &speech_samples_}) {
      *c = mul_div(*c, sample_rate, sample_rate_)
               .value_or(std::numeric_limits<std::uint64_t>::max());
    }
  }
  sample_rate_ = sample_rate;
  block_size_ = block_size;
  initialized_ = true;
  return {};
}

void RealtimeProcessor::reset_rings() {
  adapter_.input().clear();
  output_.clear();
  pipeline_.clear_dry_delay();
}

EngineStatus RealtimeProcessor::process(float* audio, std::size_t n) {
  const ScopedDenormalsOff denormals_off;
  if (!initialized_) return make_err(FailureKind::NotInitialized);
  take_voiceprint();
  if (const runner::TseEnhancementModelInterface* tse = runtime_.tse_enhancement();
      tse != nullptr && tse->voiceprint() == nullptr) {
    return make_err(FailureKind::Internal);
  }
  runner::EnhancementModelInterface* const enhancer = runtime_.enhancement();
  runner::VadModelInterface* const detector = runtime_.vad();
  if (enhancer == nullptr && detector == nullptr) return make_err(FailureKind::Internal);
  const telemetry::TelemetryUpdater updater(telemetry_ ? telemetry_->writer() : nullptr);
  telemetry::CallStatistics stats;

  const float level = context_->enhancement_level();
  const bool bypass = context_->bypass();
  const float wet_mix = bypass ? 0.0f : level * level_scale_;
  pipeline_.refresh_detector();
  // A detector always listens; it never changes the audio, so bypass does not concern it.
  const bool network_runs = detector != nullptr || wet_mix > 0.0f;

  // A restart after a non-finite hop is a reset that nobody requested.
  const bool restart = std::exchange(restart_pending_, false);
  if (context_->take_reset_request() || restart) {
    reset_rings();
    runtime_.reset();
    pipeline_.reset_dsp();
    pipeline_used_ = false;
  } else if (!network_runs && pipeline_used_) {
    // Enhancement resumes from a clean state later; the rings keep running, so the delay stays
    // continuous.
    runtime_.reset();
    pipeline_.reset_dsp();
    pipeline_used_ = false;
  }

  const bool block_ok = adapter_.variable() ? n <= block_size_ : n == block_size_;
  if (!block_ok) {
    if (n > 0) std::memset(audio, 0, n * sizeof(float));
    return make_err(FailureKind::AudioConfigMismatch);
  }

  const std::span<float> block(audio, n);
  QEL_CHECK(adapter_.input().push(block) == n, "input ring must take the whole block");

  MixInputs inputs;
  inputs.accumulate_energy = telemetry_ != nullptr;
  if (telemetry_) inputs.energy_threshold = telemetry_->snr_speech_threshold();
  inputs.level = level;
  inputs.wet_mix = wet_mix;
  const std::span<float> hop = adapter_.hop_scratch();
  bool hop_failed = false;
  while (adapter_.input().occupied() >= hop.size()) {
    adapter_.input().pop(hop);
    // A voiceprint set during this call takes effect from the next hop on.
    take_voiceprint();
    if (detector != nullptr) {
      pipeline_used_ = true;
      hop_failed |= !pipeline_.detect(*detector, hop, stats).ok();
      QEL_CHECK(output_.push(hop) == hop.size(), "output ring must take the whole hop");
      continue;
    }
    bool dry = !network_runs;
    if (network_runs && !all_finite(hop)) {
      // One NaN or infinity would stay in the recurrent state and the transform's overlap for
      // good. The hop enters as silence, the network starts clean with the next hop, and the
      // next call restarts like a reset, so from then on the output is a fresh processor's.
      std::fill(hop.begin(), hop.end(), 0.0f);
      runtime_.reset();
      pipeline_.reset_dsp();
      pipeline_.delay_only(hop);
      restart_pending_ = true;
      dry = true;
    } else if (network_runs) {
      pipeline_used_ = true;
      if (!pipeline_.enhance(*enhancer, hop, inputs, stats).ok()) {
        // The hop holds its dry samples, so both rings move by a whole hop and the delay stays
        // exact; enhancement restarts from a clean state with the next hop.
        runtime_.reset();
        pipeline_.reset_dsp();
        hop_failed = dry = true;
      }
    } else {
      pipeline_.delay_only(hop);
    }
    if (dry) {
      stats.bypassed_samples += hop.size();
      stats.output_clipping += telemetry::count_clipped(hop);
    }
    QEL_CHECK(output_.push(hop) == hop.size(), "output ring must take the whole hop");
  }
  QEL_CHECK(output_.pop(block) == n, "output ring must hold the whole block");

  close_call(stats, level, bypass);
  updater.finish(last_report_);
  if (hop_failed) return make_err(FailureKind::Internal);
  return {};
}

void RealtimeProcessor::close_call(const telemetry::CallStatistics& stats, float level,
                                   bool bypass) {
  processed_samples_ += stats.processed_samples;
  bypassed_samples_ += stats.bypassed_samples;
  speech_samples_ += stats.speech_samples;
  telemetry::CallReport& r = last_report_;
  r.call = stats;
  r.processed_ms = to_ms(processed_samples_, sample_rate_);
  r.bypassed_ms = to_ms(bypassed_samples_, sample_rate_);
  r.speech_ms = to_ms(speech_samples_, sample_rate_);
  r.sample_rate = sample_rate_;
  r.block_size = block_size_;
  r.output_delay = total_delay_;
  r.enhancement_level = level;
  r.bypass = bypass;
}

}  // namespace qel::engine
