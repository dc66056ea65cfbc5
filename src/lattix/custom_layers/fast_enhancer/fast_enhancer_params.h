// Configuration and parameter records of the FastEnhancer network.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "lattix/custom_layers/common/common_params.h"

namespace qel::lattix {

struct RnnFormerBlockParams {
  GruParams gru;
  LinearParams linear_1;       // P -> P after the GRU
  LinearParams freq_linear_1;  // F_r -> F_h
  LinearParams freq_linear_2;  // F_h -> F_r
  LinearParams linear_2;       // P -> P
};

// FastEnhancer decoder layer.
struct DecoderLayerParams {
  Conv2dNormActParams first;   // 2C -> C, 1x1
  Conv2dNormActParams second;  // C -> C, (1, k_d)
};

struct FastEnhancerConfig {
  std::size_t fft_size = 0;
  std::size_t channels = 0;            // C
  std::size_t stem_kernel = 0;         // k_s
  std::size_t stem_stride = 0;         // s
  std::size_t decoder_kernel = 0;      // k_d
  std::size_t decoder_layers = 0;      // N_d, at most 8
  std::size_t encoder_kernel = 0;      // k_e
  std::size_t lookahead_frames = 0;    // M
  std::size_t encoder_layers = 0;      // N, at most 8
  std::size_t lookahead_layers = 0;    // N_la
  std::size_t filter_taps = 0;         // W
  std::size_t rnnformer_blocks = 0;    // N_r, at most 8
  std::size_t rnnformer_channels = 0;  // P
  std::size_t rnnformer_freq = 0;      // F_r
  std::size_t freq_hidden = 0;         // F_h
  Activation activation = Activation::ReLU;
};

struct FastEnhancerParams {
  std::size_t num_encoder_layers = 0;  // not read by the network
  Conv2dNormActParams stem;
  std::array<std::optional<Conv2dNormActParams>, 8> encoder_layers;
  LinearParams rnnformer_freq_in;          // F' -> F_r
  LinearParams rnnformer_freq_out;         // F_r -> F'
  Conv2dNormActParams rnnformer_conv_in;   // C -> P
  Conv2dNormActParams rnnformer_conv_out;  // P -> C
  std::size_t num_rnnformer_blocks = 0;    // not read by the network
  std::array<std::optional<RnnFormerBlockParams>, 8> rnnformer_blocks;
  std::size_t num_decoder_layers = 0;    // not read by the network
  Conv2dNormActParams output_merge;      // 2C -> C
  Conv2dNormActParams output_upsampler;  // its norm entry is not used
  std::array<std::optional<DecoderLayerParams>, 8> decoder_layers;
};

}  // namespace qel::lattix
