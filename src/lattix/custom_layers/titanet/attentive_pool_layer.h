// Attentive statistics pooling: per-channel attention over time from the frames and their plain
// statistics, then the attention-weighted mean and standard deviation of every channel.
#pragma once

#include <cstddef>
#include <optional>

#include "lattix/arena.h"
#include "lattix/layers/build.h"
#include "lattix/layers/layers.h"
#include "lattix/layers/params.h"
#include "lattix/tensor.h"

namespace qel::lattix {

class AttentivePoolLayer {
 public:
  // conv1: 3C -> A, norm over A, conv2: A -> C, all kernel 1.
  static BuildResult<AttentivePoolLayer> create(std::size_t channels, std::size_t attention,
                                                const Conv1dParams& conv1,
                                                const BatchNorm1dParams& norm,
                                                const Conv1dParams& conv2);
  // [1, C, T] -> [1, 2C, 1]: the weighted means, then the weighted standard deviations.
  TensorMut forward(ArenaSet& arenas, const Tensor& x) const;

 private:
  std::size_t channels_ = 0, attention_ = 0;
  // conv1 restricted to its frame columns; the columns of the two repeated statistics act as a
  // per-call bias, so the [3C, T] concatenation is never built.
  std::optional<Conv1d> frame_conv_;
  Tensor conv1_weight_;  // [A, 3C, 1]
  OptTensor conv1_bias_;
  std::optional<BatchNorm> norm_;
  std::optional<Conv1d> conv2_;
};

}  // namespace qel::lattix
