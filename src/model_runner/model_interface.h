// The interfaces through which the engine calls a bound network, one per runner kind.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "common/failure.h"
#include "common/result.h"
#include "lattix/tensor.h"
#include "qelmodel/metadata.h"

namespace qel::runner {

using Complex = std::complex<float>;

// What every runner can say about the model it was bound to.
class ModelInfo {
 public:
  virtual ~ModelInfo() = default;
  virtual const std::string& id() const = 0;
  virtual const model::ModelMetadata& metadata() const = 0;
};

// What one enhancement frame yields: the speech probability (present only when the network has a
// detector head), or the failure of that frame. Failures are values: the audio path never throws.
using EnhancementOutput = EngineResult<std::optional<float>>;

// One STFT frame per call. The spectrum (F = fft_size / 2 + 1 bins of the model) is rewritten in
// place. After a failure the spectrum is undefined and the caller resets the runner.
class EnhancementModelInterface : public virtual ModelInfo {
 public:
  virtual EnhancementOutput process(std::span<Complex> spectrum) = 0;
  virtual void reset() = 0;
};

// A voiceprint whose length differs from the model's voiceprint length.
struct VoiceprintLengthError {
  std::size_t expected = 0;
  std::size_t given = 0;
};

// A target-speaker runner is an enhancement runner that also holds a voiceprint.
class TseEnhancementModelInterface : public EnhancementModelInterface {
 public:
  virtual Status<VoiceprintLengthError> set_voiceprint(const lattix::Tensor& voiceprint) = 0;
  // The stored voiceprint, or null when none is set.
  virtual const lattix::Tensor* voiceprint() const = 0;
};

// What one detector frame yields: the speech probability in [0, 1], or the failure of that
// frame (a value, as for enhancement).
using VadOutput = EngineResult<float>;

// One STFT frame per call; the spectrum is left unchanged. After a failure the caller resets
// the runner.
class VadModelInterface : public virtual ModelInfo {
 public:
  virtual VadOutput process(std::span<const Complex> spectrum) = 0;
  virtual void reset() = 0;
};

// Raw output of one analysis: a0..a2 of the first head, then b0..b6 of the second.
struct AnalysisOutput {
  std::array<float, 10> values{};
};

// Spectra are F bins per frame, oldest frame first; a trailing partial frame is ignored.
class AnalysisModelInterface : public virtual ModelInfo {
 public:
  virtual AnalysisOutput process(std::span<const Complex> spectra) = 0;
  virtual void reset() = 0;
};

// Spectra as for analysis; the result is an owned voiceprint tensor.
class EnrollmentModelInterface : public virtual ModelInfo {
 public:
  virtual lattix::Tensor process(std::span<const Complex> spectra) = 0;
  virtual void reset() = 0;
};

}  // namespace qel::runner
