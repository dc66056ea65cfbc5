// Parameter records of the composite layers shared by several networks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "lattix/activation_kind.h"
#include "lattix/layers/params.h"

namespace qel::lattix {

struct GroupedLinearParams {
  std::size_t num_groups = 0;  // not read by the network
  std::array<std::optional<LinearParams>, 8> groups;
};

struct SqueezedGruParams {
  GroupedLinearParams input;
  GruParams gru;
  std::optional<GroupedLinearParams> output;
};

struct Conv2dNormActParams {
  Conv2dParams conv;
  std::optional<Conv2dParams> pointwise;
  std::optional<BatchNorm2dParams> norm;
};

struct FilmFusionParams {
  LinearParams first;
  LinearParams second;
};

struct AttentionPoolParams {
  OptTensor norm_weight;
  OptTensor norm_bias;
  LinearParams attention;
  std::size_t num_hidden = 0;  // not read by the network
  std::array<std::optional<LinearParams>, 3> hidden;
  LinearParams output;
};

struct AudioInsightCrnnHeadConfig {
  // Present entries lead; their number is the number of hidden layers.
  std::array<std::optional<std::size_t>, 3> hidden_sizes;
  Activation hidden_activation = Activation::ReLU;
  Activation output_activation = Activation::ReLU;
  float temperature = 1.0f;
};

}  // namespace qel::lattix
