// Configuration and parameter records of the audio-insight CRNN analysis network.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "lattix/custom_layers/common/common_params.h"

namespace qel::lattix {

// Plain records that AudioInsightCrnn::create reads: the encoder's six convolution and norm pairs
// in running order, the sizes of the network, and the weights of the GRU and both heads. The sizes
// start at zero, and create rejects a zero segment, channel, kernel, pool or GRU hidden size, so a
// configuration has to be filled in first.
struct FrameEncoderBlockParams {
  Conv2dParams conv;
  BatchNorm2dParams norm;
};

struct FrameEncoderParams {
  std::array<FrameEncoderBlockParams, 6> blocks;
};

struct AudioInsightCrnnConfig {
  std::size_t segment_length = 0;  // L
  std::size_t segment_hop = 0;     // H
  std::size_t channels_1 = 0;
  std::size_t channels_2 = 0;
  std::size_t channels_3 = 0;
  // The pairs are (time, frequency). The pool pairs are output extents, not window sizes, and
  // pool_3.second is also the kernel width of the last block.
  SizePair conv_kernel{0, 0};
  SizePair pool_1{0, 0};
  SizePair pool_2{0, 0};
  SizePair pool_3{0, 0};
  std::size_t gru_layers = 0;
  std::size_t gru_hidden = 0;
  // At least 3 here and 7 for the second head; outputs beyond those are computed but not returned.
  std::size_t head_1_outputs = 0;
  std::size_t head_2_outputs = 0;
  AudioInsightCrnnHeadConfig head_1;
  AudioInsightCrnnHeadConfig head_2;
};

struct AudioInsightCrnnParams {
  FrameEncoderParams frame_encoder;
  GruParams gru;
  AttentionPoolParams head_1;
  AttentionPoolParams head_2;
};

}  // namespace qel::lattix
