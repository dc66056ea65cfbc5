// The speaker network's encoder: the five Jasper blocks of the fixed table, in order.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "lattix/arena.h"
#include "lattix/custom_layers/titanet/jasper_block.h"
#include "lattix/custom_layers/titanet/titanet_params.h"
#include "lattix/layers/build.h"

namespace qel::lattix {

class ConvAsrEncoder {
 public:
  // The architecture is fixed; the records only supply weights.
  static const std::array<JasperBlockConfig, 5>& table();
  static BuildResult<ConvAsrEncoder> create(const ConvAsrEncoderParams& params);
  // [1, M, T] -> [1, C, T].
  TensorMut forward(ArenaSet& arenas, const Tensor& x) const;
  static std::size_t in_channels() { return table().front().in_channels; }
  static std::size_t out_channels() { return table().back().out_channels; }

 private:
  std::vector<JasperBlock> blocks_;
};

}  // namespace qel::lattix
