// Parameter records of the TitaNet speaker-embedding network.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "lattix/custom_layers/common/common_params.h"

namespace qel::lattix {

struct JasperConvBlockParams {
  Conv1dParams depthwise;
  Conv1dParams pointwise;
  BatchNorm1dParams norm;
};

struct JasperResidualParams {
  Conv1dParams conv;
  BatchNorm1dParams norm;
};

struct JasperBlockParams {
  std::size_t num_conv_blocks = 0;  // not read by the network
  std::array<std::optional<JasperConvBlockParams>, 3> conv_blocks;
  LinearParams se_first;   // squeeze-and-excitation out -> out / 8
  LinearParams se_second;  // out / 8 -> out
  std::optional<JasperResidualParams> residual;
};

struct ConvAsrEncoderParams {
  std::size_t num_blocks = 0;  // not read by the network
  std::array<std::optional<JasperBlockParams>, 5> blocks;
};

// Every WB is a 1-D convolution and every BN a 1-D batch norm, except the squeeze-and-excitation
// layers of the Jasper blocks, which are linear.
struct TitaNetParams {
  Tensor mel_filterbank;  // [1, M, F]
  ConvAsrEncoderParams encoder;
  Conv1dParams attention_conv1;      // 3C -> A
  BatchNorm1dParams attention_norm;  // A
  Conv1dParams attention_conv2;      // A -> C
  BatchNorm1dParams pool_norm;       // 2C
  Conv1dParams projection;           // 2C -> E
};

}  // namespace qel::lattix
