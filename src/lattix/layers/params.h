// Parameter records of the standard layers; every tensor borrows the model data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "lattix/tensor.h"

namespace qel::lattix {

using OptTensor = std::optional<Tensor>;
// A (usize, usize) pair; kernels and pool sizes hold (time, frequency).
using SizePair = std::pair<std::size_t, std::size_t>;

// ---- weight-and-bias and batch-norm records --------------------------------------------------

struct LinearParams {
  Tensor weight;
  OptTensor bias;
};
struct Conv1dParams {
  Tensor weight;
  OptTensor bias;
};
struct Conv2dParams {
  Tensor weight;
  OptTensor bias;
};
struct LayerNormParams {
  Tensor weight;
  OptTensor bias;
};

struct BatchNorm1dParams {
  Tensor weight;
  Tensor bias;
  Tensor running_mean;
  Tensor running_var;
};
struct BatchNorm2dParams {
  Tensor weight;
  Tensor bias;
  Tensor running_mean;
  Tensor running_var;
};

struct GruLayerParams {
  Tensor weight_ih;
  Tensor weight_hh;
  OptTensor bias_ih;
  OptTensor bias_hh;
};

struct GruParams {
  std::size_t num_layers = 0;  // not read by the network
  std::array<std::optional<GruLayerParams>, 4> layers;
};

}  // namespace qel::lattix
