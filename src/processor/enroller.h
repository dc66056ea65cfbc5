// Enrollment of a speaker: whole audio buffers framed by the transform a fresh processor would
// use, run once through the speaker network into a voiceprint.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/failure.h"
#include "model_runner/runtime_model.h"
#include "qelmodel/model_storage.h"

namespace qel::engine {

class Enroller {
 public:
  // ModelTypeUnsupported for anything but an Enrollment model with a speaker network;
  // ModelInvalid for an incomplete network or a framing the transform cannot use.
  static EngineResult<std::unique_ptr<Enroller>> create(
      std::shared_ptr<const model::ModelStorage> model);

  // Frames `audio` at `sample_rate` (zero history, one frame per whole hop, a trailing partial
  // hop ignored; at most enrollment_frames frames: later audio is not used) and writes the
  // voiceprint. ParameterOutOfRange: less than one hop, a non-finite sample, or `voiceprint`
  // not voiceprint_size() long; AudioConfigUnsupported: a rate the processor refuses.
  EngineStatus enroll(std::span<const float> audio, std::uint32_t sample_rate,
                      std::span<float> voiceprint);

  std::size_t voiceprint_size() const;
  std::size_t max_frames() const { return max_frames_; }

 private:
  Enroller(runner::RuntimeModel runtime, std::size_t max_frames);

  runner::RuntimeModel runtime_;
  std::size_t max_frames_ = 0;
  std::vector<std::complex<float>> frames_;  // max_frames x model bins
};

}  // namespace qel::engine
