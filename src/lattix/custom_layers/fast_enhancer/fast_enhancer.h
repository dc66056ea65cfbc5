// The FastEnhancer network: a convolutional encoder-decoder with skip connections around a stack
// of RnnFormer blocks (a GRU along time, then an MLP along frequency), whose output is a complex
// multi-frame filter for every bin but the highest. One call enhances one frame of a window of
// spectra.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "common/aligned_buffer.h"
#include "lattix/arena.h"
#include "lattix/custom_layers/common/composite.h"
#include "lattix/custom_layers/fast_enhancer/fast_enhancer_params.h"
#include "lattix/layers/build.h"
#include "lattix/layers/layers.h"

namespace qel::lattix {

// GRU along time with every frequency position its own sequence, a linear and a residual; then
// a frequency MLP (F_r -> F_h, ReLU, F_h -> F_r), a linear and a residual.
class RnnFormerBlock {
 public:
  static BuildResult<RnnFormerBlock> create(std::size_t channels, std::size_t freq,
                                            std::size_t hidden, const RnnFormerBlockParams& p);
  // x [1, 1, F_r, P] (time, batch, frequency, channels) -> the same shape, one step of the GRU
  // from the stored state, which it replaces.
  TensorMut forward(ArenaSet& arenas, const Tensor& x);
  void reset();

 private:
  std::size_t p_ = 0, f_ = 0;
  std::optional<Gru> gru_;
  std::optional<Linear> linear_1_, freq_1_, freq_2_, linear_2_;
  AlignedBuffer<float> state_;  // [1, F_r, P]
};

struct RnnFormerConfig {
  std::size_t channels = 0;  // C
  std::size_t freq_in = 0;   // F'
  std::size_t inner = 0;     // P
  std::size_t freq = 0;      // F_r
  std::size_t hidden = 0;    // F_h
  std::size_t blocks = 0;    // N_r
};

// Projection to (P, F_r), the blocks, projection back to (C, F'), plus the input.
class RnnFormer {
 public:
  // Reads the projection and block records of the FastEnhancer parameters.
  static BuildResult<RnnFormer> create(const RnnFormerConfig& config,
                                       const FastEnhancerParams& params);
  // y [1, C, 1, F'] -> [1, C, 1, F'].
  TensorMut forward(ArenaSet& arenas, const Tensor& y);
  void reset();

 private:
  RnnFormerConfig config_;
  std::optional<Linear> freq_in_, freq_out_;
  std::optional<Conv2dNormAct> conv_in_, conv_out_;
  std::vector<RnnFormerBlock> blocks_;
};

class FastEnhancer {
 public:
  // Checks the configuration and every record against it; the network borrows the records.
  static BuildResult<FastEnhancer> create(const FastEnhancerConfig& config,
                                          const FastEnhancerParams& params);
  // window: [1, 2, F, W] (real/imaginary, oldest frame first) -> [1, 2, F, 1], heap arena, the
  // frame M frames before the newest, enhanced; its highest bin is zero.
  TensorMut forward(ArenaSet& arenas, const Tensor& window);
  // Zeroes the GRU state of every block.
  void reset();

  const FastEnhancerConfig& config() const { return config_; }
  std::size_t bins() const { return bins_; }

 private:
  FastEnhancerConfig config_;
  std::size_t bins_ = 0;  // F
  std::size_t freq_ = 0;  // F'
  std::optional<Conv2dNormAct> stem_;
  std::vector<Conv2dNormAct> encoder_;
  std::optional<RnnFormer> rnnformer_;
  std::vector<std::array<Conv2dNormAct, 2>> decoder_;
  std::optional<Conv2dNormAct> merge_;
  std::optional<Conv2dNormActPixelShuffle> upsampler_;
};

}  // namespace qel::lattix
