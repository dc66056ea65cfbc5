// Squeeze-and-excitation over time: each channel is scaled by a gate computed from the channel
// means through two linear layers.
#pragma once

#include <cstddef>
#include <optional>

#include "lattix/arena.h"
#include "lattix/layers/build.h"
#include "lattix/layers/layers.h"
#include "lattix/tensor.h"

namespace qel::lattix {

class SqueezeExcite {
 public:
  // first: channels -> channels / reduction, second: back to channels; (in, out) operands.
  static BuildResult<SqueezeExcite> create(std::size_t channels, std::size_t reduction,
                                           const LinearParams& first, const LinearParams& second);
  // y: [1, channels, T] in standard layout, gated in place.
  void forward_inplace(ArenaSet& arenas, TensorMut& y) const;

 private:
  std::size_t channels_ = 0;
  std::optional<Linear> first_, second_;
};

}  // namespace qel::lattix
