// Configuration and parameter records of the observability U-Net analysis network.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "lattix/custom_layers/common/common_params.h"

namespace qel::lattix {

struct UnetBlockParams {
  Conv2dParams conv1;
  BatchNorm2dParams norm1;
  Conv2dParams conv2;
  BatchNorm2dParams norm2;
};

struct UnetEncoderStageParams {
  UnetBlockParams block;
};

struct ObservabilityUnetConfig {
  std::size_t fft_size = 0;
  std::size_t unused_size = 0;
  std::size_t base_channels = 0;  // C
  SizePair conv_kernel{0, 0};
  std::size_t encoder_stages = 0;  // S; above 3 counts as 3
  std::size_t head_1_outputs = 0;
  std::size_t head_2_outputs = 0;
  AudioInsightCrnnHeadConfig head_1;
  AudioInsightCrnnHeadConfig head_2;
};

struct ObservabilityUnetParams {
  std::size_t num_encoder_stages = 0;  // not read by the network
  std::array<std::optional<UnetEncoderStageParams>, 3> encoder_stages;
  UnetBlockParams bottleneck;
  LinearParams linear;
  AttentionPoolParams head_1;
  AttentionPoolParams head_2;
};

}  // namespace qel::lattix
