// The standard layers: 2-D and 1-D convolution, Linear, multi-layer GRU, batch and layer
// normalisation, max pooling. Built once from borrowed records (every weight checked against the
// configuration), then run per block; outputs are heap-arena tensors, scratch comes from the
// stack arena and is released before forward returns.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "lattix/activation_kind.h"
#include "lattix/arena.h"
#include "lattix/layers/build.h"
#include "lattix/layers/params.h"
#include "lattix/tensor.h"

namespace qel::lattix {

// What a convolution does to its output rows as it writes them, after the bias:
// y = act((conv + bias) * scale[c] + shift[c]), so a following batch norm and activation need
// no passes of their own. Null scale or shift leave that step out.
struct ConvEpilogue {
  const float* scale = nullptr;
  const float* shift = nullptr;
  std::optional<Activation> activation;
};

struct Conv2dConfig {
  std::size_t in_channels = 1;
  std::size_t out_channels = 1;
  std::size_t k_h = 1, k_w = 1;
  std::size_t s_h = 1, s_w = 1;
  std::size_t p_h = 0, p_w = 0;
  std::size_t d_h = 1, d_w = 1;
  std::size_t groups = 1;
};

class Conv2d {
 public:
  static BuildResult<Conv2d> create(const Conv2dConfig& config, const Conv2dParams& params);
  // (C_in, H, W) or (N, C_in, H, W) -> (C_out, H_out, W_out) or (N, C_out, H_out, W_out).
  TensorMut forward(ArenaSet& arenas, const Tensor& x, const ConvEpilogue& epilogue = {}) const;
  std::size_t out_h(std::size_t h) const;
  std::size_t out_w(std::size_t w) const;
  const Conv2dConfig& config() const { return config_; }

 private:
  Conv2dConfig config_;
  Tensor weight_;  // (C_out, C_in / groups, k_h, k_w)
  std::optional<Tensor> bias_;
};

struct Conv1dConfig {
  std::size_t in_channels = 1;
  std::size_t out_channels = 1;
  std::size_t k = 1, s = 1, p = 0, d = 1;
  std::size_t groups = 1;
};

class Conv1d {
 public:
  static BuildResult<Conv1d> create(const Conv1dConfig& config, const Conv1dParams& params);
  // (C_in, L) or (N, C_in, L) -> (C_out, L_out) or (N, C_out, L_out).
  TensorMut forward(ArenaSet& arenas, const Tensor& x, const ConvEpilogue& epilogue = {}) const;
  std::size_t out_len(std::size_t l) const;

 private:
  Conv1dConfig config_;
  Tensor weight_;  // (C_out, C_in / groups, k)
  std::optional<Tensor> bias_;
};

class Linear {
 public:
  // The weight is used as an (in_features x out_features) operand, in whatever strides it has.
  static BuildResult<Linear> create(std::size_t in_features, std::size_t out_features,
                                    const LinearParams& params);
  // Rank 1 to 4; the last dimension becomes out_features.
  TensorMut forward(ArenaSet& arenas, const Tensor& x) const;
  // y (rows x out) = x (rows x in) * W + b, for row-strided matrices.
  void forward_rows(const float* x, std::size_t rows, std::size_t x_row_stride, float* y,
                    std::size_t y_row_stride) const;
  std::size_t in_features() const { return in_; }
  std::size_t out_features() const { return out_; }

 private:
  std::size_t in_ = 0, out_ = 0;
  Tensor weight_;
  std::optional<Tensor> bias_;
};

struct GruConfig {
  std::size_t num_layers = 1;  // 1 to 4
  std::size_t hidden_size = 0;
  std::size_t input_size = 0;
  bool batch_first = false;
  bool bias = true;
};

class Gru {
 public:
  static BuildResult<Gru> create(const GruConfig& config, const GruParams& params);
  // x: (T, in), (T, B, in) or batch-first (B, T, in). h: (layers, [B,] H) in standard layout,
  // updated in place; null starts from zeros. Returns the last layer's sequence (T, [B,] H)
  // (batch-first: (B, T, H)).
  TensorMut forward(ArenaSet& arenas, const Tensor& x, TensorMut* h) const;
  const GruConfig& config() const { return config_; }

 private:
  struct Layer {
    Tensor w_ih;  // (in x 3H) operand
    Tensor w_hh;  // (H x 3H) operand
    // Reset and update biases (input plus hidden), then the candidate's input and hidden
    // biases: 4H, zero without biases.
    std::vector<float> gate_bias;
  };
  GruConfig config_;
  std::array<Layer, 4> layers_{};
};

// Per-channel normalisation with running statistics; channels along active dim 1 (rank 2 to 4).
class BatchNorm {
 public:
  static BuildResult<BatchNorm> create(std::size_t channels, const BatchNorm2dParams& params,
                                       float eps);
  static BuildResult<BatchNorm> create(std::size_t channels, const BatchNorm1dParams& params,
                                       float eps);
  void forward_inplace(TensorMut& x) const;
  TensorMut forward(ArenaSet& arenas, const Tensor& x) const;
  // The per-channel map y = x * scale[c] + shift[c] the statistics come to.
  const float* scale() const { return affine_.data(); }
  const float* shift() const { return affine_.data() + channels_; }

 private:
  std::size_t channels_ = 0;
  std::vector<float> affine_;  // scale, then shift
};

class LayerNorm {
 public:
  static BuildResult<LayerNorm> create(std::size_t features, const LayerNormParams& params);
  TensorMut forward(ArenaSet& arenas, const Tensor& x) const;

 private:
  std::size_t features_ = 0;
  Tensor weight_;
  std::optional<Tensor> bias_;
};

struct PoolAxis {
  std::size_t kernel = 1, stride = 1, padding = 0, dilation = 1;
};

class MaxPool2d {
 public:
  MaxPool2d(PoolAxis h, PoolAxis w, bool ceil_mode) : h_(h), w_(w), ceil_(ceil_mode) {}
  static std::size_t output_size_for_dim(std::size_t input, const PoolAxis& a, bool ceil_mode);
  // Over the last two dims of a 3-D or 4-D input.
  TensorMut forward(ArenaSet& arenas, const Tensor& x) const;

 private:
  PoolAxis h_, w_;
  bool ceil_ = false;
};

class AdaptiveMaxPool2d {
 public:
  AdaptiveMaxPool2d(std::size_t out_h, std::size_t out_w) : out_h_(out_h), out_w_(out_w) {}
  TensorMut forward(ArenaSet& arenas, const Tensor& x) const;

 private:
  std::size_t out_h_ = 1, out_w_ = 1;
};

// A standard-layout copy of x in the stack arena when it is strided, else a view.
TensorMut standard_or_copy(StackArena& arena, const Tensor& x, const float** data);

}  // namespace qel::lattix
