// Composite layers shared by the networks: the padded convolution block and its sub-pixel
// variant, the block-diagonal linear layer, the GRU between two grouped projections, the complex
// multi-tap spectrogram filter and feature-wise linear modulation.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "common/aligned_buffer.h"
#include "lattix/arena.h"
#include "lattix/custom_layers/common/common_params.h"
#include "lattix/layers/build.h"
#include "lattix/layers/layers.h"
#include "lattix/ops/ops.h"

namespace qel::lattix {

struct Conv2dNormActConfig {
  std::size_t kernel_t = 1, kernel_f = 1;
  std::size_t in_channels = 1, out_channels = 1;
  std::size_t lookahead = 0;
  std::size_t stride_f = 1;
  std::size_t dilation_f = 1;
  std::optional<Activation> activation;
  bool pad_freq = true;
  bool pad_time = true;
  bool separable = false;
  bool norm = true;
};

class Conv2dNormAct {
 public:
  static BuildResult<Conv2dNormAct> create(const Conv2dNormActConfig& config,
                                           const Conv2dNormActParams& params);
  // [B, Cin, T, F] -> [B, Cout, T', F'].
  TensorMut forward(ArenaSet& arenas, const Tensor& x) const;
  std::size_t out_freq(std::size_t f) const;

 private:
  Conv2dNormActConfig config_;
  PadCounts pad_{};
  bool explicit_pad_ = false;
  Conv2d conv_;
  std::optional<Conv2d> pointwise_;
  std::optional<BatchNorm> norm_;
};

class Conv2dNormActPixelShuffle {
 public:
  // out_channels is C; the convolution produces C * upscale channels.
  static BuildResult<Conv2dNormActPixelShuffle> create(const Conv2dNormActConfig& config,
                                                       std::size_t upscale,
                                                       const Conv2dNormActParams& params);
  // [B, Cin, T, F] -> [B, C, T, F * r].
  TensorMut forward(ArenaSet& arenas, const Tensor& x) const;

 private:
  Conv2dNormActConfig config_;
  std::size_t r_ = 2;
  PadCounts pad_{};
  Conv2d conv_;
  std::optional<Conv2d> pointwise_;
  std::optional<BatchNorm> norm_;
};

class GroupedLinear {
 public:
  static BuildResult<GroupedLinear> create(std::size_t in_features, std::size_t out_features,
                                           std::size_t groups, const GroupedLinearParams& params);
  // [N, in] or [B, T, in] -> same leading dims, out.
  TensorMut forward(ArenaSet& arenas, const Tensor& x) const;
  std::size_t out_features() const { return out_; }

 private:
  std::size_t in_ = 0, out_ = 0, groups_ = 1;
  std::vector<Linear> linears_;
};

struct SqueezedGruConfig {
  std::optional<std::size_t> output;
  std::size_t num_layers = 1;
  std::size_t groups = 1;
  bool gru_bias = true;
  bool relu = true;
  std::size_t input_size = 0;
  std::size_t hidden_size = 0;
};

class SqueezedGru {
 public:
  // The hidden state is held for `batch` sequences, allocated here once.
  static BuildResult<SqueezedGru> create(const SqueezedGruConfig& config,
                                         const SqueezedGruParams& params, std::size_t batch = 1);
  // [B, T, input] -> [B, T, hidden or output], carrying the hidden state across calls.
  TensorMut forward(ArenaSet& arenas, const Tensor& x);
  void reset();
  std::size_t out_features() const;

 private:
  SqueezedGruConfig config_;
  std::size_t batch_ = 1;
  std::optional<GroupedLinear> input_;
  std::optional<Gru> gru_;
  std::optional<GroupedLinear> output_;
  AlignedBuffer<float> state_;
};

// spec, coefs: [N, 2, F, K] (coefs may have more taps) -> [N, 2, F, 1].
TensorMut complex_spectrogram_filter(ArenaSet& arenas, const Tensor& spec, const Tensor& coefs);

class FilmFusion {
 public:
  // feature D, speaker S, hidden present for the second kind (S -> hidden -> 2D), else S -> S.
  static BuildResult<FilmFusion> create(std::size_t feature_size, std::size_t speaker_size,
                                        std::optional<std::size_t> hidden,
                                        const FilmFusionParams& params);
  // x [B, T, D], speaker [1 or B, S] -> [B, T, D].
  TensorMut apply(ArenaSet& arenas, const Tensor& x, const Tensor& speaker) const;
  std::size_t speaker_size() const { return s_; }

 private:
  std::size_t d_ = 0, s_ = 0, hidden_ = 0;
  std::optional<Linear> first_, second_;
};

}  // namespace qel::lattix
