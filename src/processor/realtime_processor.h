// The engine object behind a processor handle: re-blocks host blocks to the model hop, runs each
// hop through the pipeline and returns the block delayed by a fixed, reported latency.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/failure.h"
#include "dsp/adapter_core.h"
#include "dsp/ring_buffer.h"
#include "model_runner/runtime_model.h"
#include "processor/model_pipeline.h"
#include "processor/processor_context.h"
#include "processor/voiceprint_exchange.h"
#include "qelmodel/model_storage.h"
#include "telemetry/call_statistics.h"
#include "telemetry/session.h"

namespace qel::engine {

inline constexpr std::uint32_t kMinSampleRate = 8000;
inline constexpr std::uint32_t kMaxSampleRate = 192000;

class RealtimeProcessor {
 public:
  // Binds the model to its runner and builds the pipeline at the model's native rate. Models
  // that are neither enhancement nor detector models, or carry a smart-mixer configuration without
  // a detector head, are refused (ModelTypeUnsupported); a framing that cannot be built is
  // ModelInvalid.
  static EngineResult<std::unique_ptr<RealtimeProcessor>> create(
      std::shared_ptr<const model::ModelStorage> model, const telemetry::SessionSettings& settings);
  static EngineResult<std::unique_ptr<RealtimeProcessor>> create(
      runner::RuntimeModel runtime, const telemetry::SessionSettings& settings);

  RealtimeProcessor(const RealtimeProcessor&) = delete;
  RealtimeProcessor& operator=(const RealtimeProcessor&) = delete;

  // Allocates every buffer for the configuration; a failure leaves the processor uninitialised.
  EngineStatus initialize(std::uint32_t sample_rate, std::size_t block_size, bool variable);

  // Processes n samples in place. Never allocates, locks or blocks.
  EngineStatus process(float* audio, std::size_t n);
  EngineStatus process(std::span<float> audio) { return process(audio.data(), audio.size()); }

  // Target-speaker models only (else ModelTypeUnsupported); any other length than the model's
  // voiceprint length is ParameterOutOfRange. Safe from a control thread while another thread
  // processes: the audio side picks the copy up at its next hop, without waiting or allocating.
  EngineStatus set_voiceprint(const float* values, std::size_t length);
  // Whether a voiceprint is set; the last one set is copied into `out` when it holds
  // voiceprint_length() values. Target-speaker models only.
  EngineResult<bool> voiceprint(std::span<float> out) const;
  // The number of values a voiceprint must have; 0 for models without speaker input.
  std::size_t voiceprint_length() const { return voiceprints_ ? voiceprints_->length() : 0; }

  const std::shared_ptr<ProcessorContext>& context() const { return context_; }
  // The decision record of a detector, shared with its contexts; null for enhancement.
  std::shared_ptr<dsp::VadShared> vad_shared() const { return pipeline_.vad_shared(); }

  bool initialized() const { return initialized_; }
  std::uint32_t sample_rate() const { return sample_rate_; }
  std::size_t block_size() const { return block_size_; }
  std::size_t hop_size() const { return adapter_.hop_size(); }
  std::size_t adapter_latency() const { return adapter_.latency(); }
  std::size_t total_delay() const { return total_delay_; }
  float enhancement_level_scale() const { return level_scale_; }
  std::uint64_t processed_samples() const { return processed_samples_; }
  std::uint64_t bypassed_samples() const { return bypassed_samples_; }
  std::uint64_t speech_samples() const { return speech_samples_; }
  bool telemetry_enabled() const { return telemetry_ != nullptr; }
  // What the last process call measured, for the telemetry session.
  const telemetry::CallReport& last_call_report() const { return last_report_; }
  const ModelPipeline& pipeline() const { return pipeline_; }
  const runner::RuntimeModel& runtime_model() const { return runtime_; }

 private:
  RealtimeProcessor(runner::RuntimeModel runtime, float level, float scale,
                    std::unique_ptr<telemetry::TelemetrySession> telemetry);

  void reset_rings();
  // Moves a newly set voiceprint into the runner; audio side.
  void take_voiceprint();
  void close_call(const telemetry::CallStatistics& stats, float level, bool bypass);

  runner::RuntimeModel runtime_;
  ModelPipeline pipeline_;
  std::shared_ptr<ProcessorContext> context_;
  // Present for target-speaker runners only.
  std::unique_ptr<VoiceprintExchange> voiceprints_;
  dsp::AdapterCore<float> adapter_;  // input ring and hop scratch
  dsp::RingbufferLocal<float> output_;
  float level_scale_ = 1.0f;
  std::size_t block_size_ = 0;
  std::size_t total_delay_ = 0;
  std::uint32_t sample_rate_ = 0;
  bool pipeline_used_ = false;
  // Set by a non-finite input hop: the next call starts from a clean state.
  bool restart_pending_ = false;
  bool initialized_ = false;
  std::uint64_t processed_samples_ = 0;
  std::uint64_t bypassed_samples_ = 0;
  std::uint64_t speech_samples_ = 0;
  telemetry::CallReport last_report_;
  // Last, so the final export is requested before anything else of the processor goes.
  std::unique_ptr<telemetry::TelemetrySession> telemetry_;
};

}  // namespace qel::engine
