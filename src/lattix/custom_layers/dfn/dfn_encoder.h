// The DeepFilterNet encoder and its speech-probability head, shared by the enhancement network
// and the dedicated detector: the window is scaled, its encoder frames turned into ERB and
// complex features, and both pathways reduced to one embedding per call.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "lattix/arena.h"
#include "lattix/custom_layers/common/composite.h"
#include "lattix/custom_layers/dfn/dfn_params.h"
#include "lattix/layers/build.h"

namespace qel::lattix {

// What the encoder reads of its network's configuration.
struct DfnEncoderConfig {
  std::size_t fft_size = 0;
  std::size_t hop_size = 0;
  std::size_t erb_bands = 0;
  std::size_t df_bins = 0;
  std::size_t window_frames = 0;  // W
  std::size_t input_end = 0;      // encoder input frames are [input_end - kt, input_end)
  SizePair input_kernel{0, 0};
  SizePair conv_kernel{0, 0};
  std::size_t conv_channels = 0;
  bool separable = false;
  std::size_t emb_hidden = 0;
  std::size_t enc_gru_layers = 0;
  std::size_t linear_groups = 0;
};

// The encoder's part of a network configuration with these fields (DeepFilterNet, DFN-VAD).
template <class Config>
DfnEncoderConfig encoder_config(const Config& c, std::size_t window_frames, std::size_t input_end) {
  return DfnEncoderConfig{c.fft_size,      c.hop_size,  c.erb_bands,    c.df_bins,
                          window_frames,   input_end,   c.input_kernel, c.conv_kernel,
                          c.conv_channels, c.separable, c.emb_hidden,   c.enc_gru_layers,
                          c.linear_groups};
}

class DfnEncoder {
 public:
  // Checks every record (and the filterbank, F x E) against the configuration; borrows them.
  static BuildResult<DfnEncoder> create(const DfnEncoderConfig& config, const Tensor& erb_fb,
                                        const EncoderParams& params);

  struct Output {
    TensorMut window;          // [1, 2, F, W], scaled by wnorm
    TensorMut e0, e1, e2, e3;  // ERB pathway, [1, C, 1, width]
    TensorMut c0;              // complex pathway after the input convolution
    TensorMut emb;             // [1, 1, H]
  };
  // window: [1, 2, F, W] (real/imaginary, oldest frame first).
  Output forward(ArenaSet& arenas, const Tensor& window);
  // Zeroes the GRU state.
  void reset();

  std::size_t bins() const { return bins_; }
  float wnorm() const { return wnorm_; }
  // Frequency width of the last ERB stage (E / 4).
  std::size_t w3() const { return w3_; }

 private:
  DfnEncoderConfig config_;
  std::size_t bins_ = 0;
  float wnorm_ = 1.0f;
  std::size_t w3_ = 0;
  Tensor erb_fb_;
  std::vector<Conv2dNormAct> erb_convs_;  // erb_in_conv, erb_conv1..3
  std::optional<Conv2dNormAct> spec_in_conv_, spec_conv1_;
  std::optional<GroupedLinear> spec_embed_;
  std::optional<SqueezedGru> embed_gru_;
};

// The speech-probability head on the encoder embedding. Its convolutions are never grouped and
// see a single frame without time padding, so the configured look-ahead has nothing to shift.
class DfnVadHead {
 public:
  static BuildResult<DfnVadHead> create(const VadConfig& config, std::size_t emb_hidden,
                                        const VadDecoderParams& params);
  // emb: [1, 1, H] -> the probability of speech.
  float forward(ArenaSet& arenas, const Tensor& emb) const;

 private:
  std::size_t channels_ = 0;
  std::optional<Conv2dNormAct> conv0_;
  std::vector<Conv2dNormAct> convs_;
  std::optional<Linear> freq_proj_, chan_proj_;
};

// Scale of the network's input: 2 * hop / fft^2, in single precision.
float dfn_wnorm(std::size_t fft_size, std::size_t hop_size);

// A DeepFilterNet convolution block: ReLU, batch norm, frequency padding.
Conv2dNormActConfig dfn_block(std::size_t in, std::size_t out, SizePair kernel, bool separable,
                              std::size_t stride_f, bool pad_time);

}  // namespace qel::lattix
