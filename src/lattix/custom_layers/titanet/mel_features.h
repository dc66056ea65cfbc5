// Log-mel features of the speaker network: power spectrogram through the mel filterbank, natural
// logarithm, then each band normalised over time.
#pragma once

#include <cstddef>

#include "lattix/arena.h"
#include "lattix/layers/build.h"
#include "lattix/tensor.h"

namespace qel::lattix {

class MelFeatures {
 public:
  // filterbank: [1, bands, bins].
  static BuildResult<MelFeatures> create(std::size_t bands, std::size_t bins,
                                         const Tensor& filterbank);
  // planes: the real parts of all bins and frames, then the imaginary parts, each indexed
  // bin * frames + frame. Returns [1, bands, frames]; one frame gives all zeros.
  TensorMut forward(ArenaSet& arenas, const float* planes, std::size_t frames) const;
  std::size_t bands() const { return bands_; }
  std::size_t bins() const { return bins_; }

 private:
  std::size_t bands_ = 0, bins_ = 0;
  Tensor filterbank_;
};

}  // namespace qel::lattix
