/*
 * Turns one whole recording into a voiceprint in a single call. create() admits only enrollment
 * models, binds the network and sizes the frame buffer; enroll() cuts the audio into hops,
 * transforms them into that buffer and runs the network once over the rows it filled. The buffer
 * and the runner are reused by each call, so calls on one Enroller must not overlap.
 */
#include "processor/enroller.h"

#include <cmath>
#include <new>
#include <optional>

#include "common/checked_math.h"
#include "dsp/virtual_rate_stft.h"
#include "lattix/custom_layers/titanet/titanet.h"
#include "processor/realtime_processor.h"

namespace qel::engine {

EngineResult<std::unique_ptr<Enroller>> Enroller::create(
    std::shared_ptr<const model::ModelStorage> model) {
  if (model == nullptr) return make_err(FailureKind::Internal);
  const model::ModelMetadata& metadata = model->model().metadata();
  if (metadata.kind() != model::ModelKind::Enrollment) {
    return make_err(FailureKind::ModelTypeUnsupported);
  }
  if (model::stft_config_problem(metadata.stft()) != nullptr) {
    return make_err(FailureKind::ModelInvalid);
  }
  EngineResult<runner::RuntimeModel> runtime = runner::RuntimeModel::from_model(std::move(model));
  if (!runtime.ok()) return make_err(runtime.error());
  if (runtime.value().enrollment() == nullptr) return make_err(FailureKind::ModelTypeUnsupported);
  // The model pointer was moved into from_model, so the metadata is now reached through the
  // runtime. Its kind was checked above, which is why get_if is dereferenced directly.
  const std::size_t frames =
      runtime.value().metadata().get_if<model::EnrollmentMetadata>()->enrollment_frames;
  return std::unique_ptr<Enroller>(new Enroller(std::move(runtime.value()), frames));
}

Enroller::Enroller(runner::RuntimeModel runtime, std::size_t max_frames)
    : runtime_(std::move(runtime)),
      max_frames_(max_frames),
      frames_(max_frames * (runtime_.metadata().stft().fft_size / 2 + 1)) {}

std::size_t Enroller::voiceprint_size() const { return lattix::TitaNet::kEmbeddingSize; }

EngineStatus Enroller::enroll(std::span<const float> audio, std::uint32_t sample_rate,
                              std::span<float> voiceprint) {
  if (voiceprint.size() != voiceprint_size()) return make_err(FailureKind::ParameterOutOfRange);
  if (sample_rate < kMinSampleRate || sample_rate > kMaxSampleRate) {
    return make_err(FailureKind::AudioConfigUnsupported);
  }
  const model::StftConfig stft = runtime_.metadata().stft();
  // Window and hop scale with the host rate to keep their duration: 512 and 160 at 16000 Hz become
  // 1536 and 480 at 48000 Hz.
  const std::optional<std::uint64_t> fft = mul_div(stft.fft_size, sample_rate, stft.sample_rate);
  const std::optional<std::uint64_t> hop = mul_div(stft.hop_size, sample_rate, stft.sample_rate);
  // A zero hop would divide by zero in the frame count below.
  if (!fft || !hop || *hop == 0 || *hop > *fft) {
    return make_err(FailureKind::AudioConfigUnsupported);
  }
  const std::size_t H = static_cast<std::size_t>(*hop);
  // Ten seconds at 48000 Hz with a hop of 480 give 1000 frames, cut to max_frames_ because frames_
  // has no room for more.
  const std::size_t T = std::min(audio.size() / H, max_frames_);
  if (T == 0) return make_err(FailureKind::ParameterOutOfRange);
  // NaN or infinity would spread through every frame into a meaningless voiceprint.
  for (float x : audio) {
    // The scan covers all the audio, so a bad sample in the unused tail is refused as well.
    if (!std::isfinite(x)) return make_err(FailureKind::ParameterOutOfRange);
  }
  try {
    // Built anew for each call, so no history from an earlier recording reaches the first frames.
    dsp::VirtualRateStft transform(stft, sample_rate, stft.sample_rate);
    const std::size_t F = transform.model_bins();
    for (std::size_t t = 0; t < T; ++t) {
      transform.forward(audio.subspan(t * H, H), std::span(frames_).subspan(t * F, F));
    }
    // Only the first T rows are passed on; later rows may still hold spectra from a longer,
    // earlier call.
    const lattix::Tensor v = runtime_.enrollment()->process(std::span(frames_).first(T * F));
    const float* p = v.data();
    for (std::size_t i = 0; i < voiceprint.size(); ++i) voiceprint[i] = p[i];
  } catch (const std::bad_alloc&) {
    // The voiceprint is written last, so running out of memory leaves the caller's buffer
    // untouched.
    return make_err(FailureKind::AudioConfigUnsupported);
  }
  return {};
}

}  // namespace qel::engine
