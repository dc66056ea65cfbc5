// One encoder block of the speaker network: depthwise-separable 1-D convolution sub-blocks with
// batch norms, squeeze-and-excitation, an optional residual branch and a final ReLU.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "lattix/arena.h"
#include "lattix/custom_layers/titanet/squeeze_excite.h"
#include "lattix/custom_layers/titanet/titanet_params.h"
#include "lattix/layers/build.h"
#include "lattix/layers/layers.h"

namespace qel::lattix {

// One row of the fixed encoder table.
struct JasperBlockConfig {
  std::size_t in_channels = 0;
  std::size_t out_channels = 0;
  std::size_t sub_blocks = 1;
  std::size_t kernel = 1;
  std::size_t dilation = 1;
  std::size_t se_reduction = 8;
  bool residual = false;
};

class JasperBlock {
 public:
  // Only the sub-blocks and the residual the configuration names must be present.
  static BuildResult<JasperBlock> create(const JasperBlockConfig& config,
                                         const JasperBlockParams& params);
  // [1, in, T] -> [1, out, T].
  TensorMut forward(ArenaSet& arenas, const Tensor& x) const;

 private:
  struct SubBlock {
    Conv1d depthwise;
    Conv1d pointwise;
    BatchNorm norm;
  };
  std::vector<SubBlock> sub_blocks_;
  std::optional<SqueezeExcite> se_;
  std::optional<Conv1d> residual_conv_;
  std::optional<BatchNorm> residual_norm_;
};

}  // namespace qel::lattix
