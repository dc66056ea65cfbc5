// Configuration and parameter records of the DeepFilterNet-based detector.
#pragma once

#include "lattix/custom_layers/dfn/dfn_params.h"

namespace qel::lattix {

struct DfnVadConfig {
  std::size_t fft_size = 0;
  std::size_t hop_size = 0;
  std::size_t erb_bands = 0;
  std::size_t df_bins = 0;
  // Has to be set, since DfnVad::create refuses the default of zero.
  std::size_t window_frames = 0;
  std::size_t lookahead_frames = 0;
  // At most lookahead_frames, or the encoder input would end beyond the window.
  std::size_t conv_lookahead = 0;
  SizePair input_kernel{0, 0};
  SizePair conv_kernel{0, 0};
  std::size_t conv_channels = 0;
  bool separable = false;
  std::size_t emb_hidden = 0;
  std::size_t enc_gru_layers = 0;
  std::size_t linear_groups = 0;
  VadConfig vad;
};

// The network borrows these records, so they have to outlive it.
struct DfnVadParams {
  Tensor erb_fb;
  EncoderParams encoder;
  VadDecoderParams vad_decoder;
};

}  // namespace qel::lattix
