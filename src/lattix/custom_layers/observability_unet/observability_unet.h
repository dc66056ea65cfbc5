// The observability U-Net analysis network: encoder stages of double convolutions with max
// pooling over a magnitude spectrogram, a bottleneck, a frequency projection and two
// attention-pooling heads over time.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "lattix/arena.h"
#include "lattix/custom_layers/common/attention_pool.h"
#include "lattix/custom_layers/observability_unet/observability_unet_params.h"
#include "lattix/layers/build.h"
#include "lattix/layers/layers.h"

namespace qel::lattix {

// Two convolutions, each with its batch normalisation and a leaky ReLU.
class UnetBlock {
 public:
  static BuildResult<UnetBlock> create(std::size_t in_channels, std::size_t out_channels,
                                       SizePair kernel, const UnetBlockParams& params);
  // [1, Cin, T, F] -> [1, Cout, T', F'].
  TensorMut forward(ArenaSet& arenas, const Tensor& x) const;
  std::size_t out_time(std::size_t t) const { return conv2_->out_h(conv1_->out_h(t)); }
  std::size_t out_freq(std::size_t f) const { return conv2_->out_w(conv1_->out_w(f)); }

 private:
  std::optional<Conv2d> conv1_, conv2_;
  std::optional<BatchNorm> norm1_, norm2_;
};

class ObservabilityUnet {
 public:
  static BuildResult<ObservabilityUnet> create(const ObservabilityUnetConfig& config,
                                               const ObservabilityUnetParams& params);
  // magnitudes: [T, F] with F = fft_size / 2 + 1. Returns a0..a2 then b0..b6. Too few frames
  // for the pooling stages is a broken invariant.
  std::array<float, 10> forward(ArenaSet& arenas, const Tensor& magnitudes) const;
  std::size_t bins() const { return bins_; }

 private:
  std::size_t bins_ = 0;
  std::vector<UnetBlock> stages_;
  std::optional<UnetBlock> bottleneck_;
  std::optional<Linear> linear_;
  std::optional<AttentionPool> head_1_, head_2_;
};

}  // namespace qel::lattix
