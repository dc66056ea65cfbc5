// The DeepFilterNet enhancement network: ERB gains for the whole spectrum plus complex
// multi-frame deep filtering of the lowest bins, with an optional speech-probability head and
// optional speaker conditioning. One call enhances one frame of a window of spectra.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "lattix/arena.h"
#include "lattix/custom_layers/common/composite.h"
#include "lattix/custom_layers/dfn/dfn_encoder.h"
#include "lattix/custom_layers/dfn/dfn_params.h"
#include "lattix/layers/build.h"

namespace qel::lattix {

class DeepFilterNet {
 public:
  // Checks every record against the configuration; the network borrows the records.
  static BuildResult<DeepFilterNet> create(const DeepFilterNetConfig& config,
                                           const DeepFilterNetParams& params);

  struct Output {
    TensorMut spectrum;        // [1, 2, F, 1], heap arena
    std::optional<float> vad;  // present exactly when the network has a detector head
  };
  // window: [1, 2, F, W] (real/imaginary, oldest frame first). speaker: [1, S] or null; used
  // only when the network has speaker conditioning.
  Output forward(ArenaSet& arenas, const Tensor& window, const Tensor* speaker);
  // Zeroes the recurrent state of the three GRUs.
  void reset();

  const DeepFilterNetConfig& config() const { return config_; }
  std::size_t bins() const { return bins_; }
  bool has_vad() const { return vad_.has_value(); }
  bool has_film() const { return film_.has_value(); }

 private:
  DeepFilterNetConfig config_;
  std::size_t bins_ = 0;    // F
  std::size_t center_ = 0;  // window index of the enhanced frame
  Tensor erb_inv_fb_;
  Activation df_activation_ = Activation::Tanh;

  std::optional<DfnEncoder> encoder_;

  std::optional<SqueezedGru> erb_gru_;
  std::vector<Conv2dNormAct> skips_;  // skip3, skip2, skip1, skip0
  std::optional<Conv2dNormAct> up3_;
  std::optional<Conv2dNormActPixelShuffle> up2_, up1_;
  std::optional<Conv2dNormAct> mask_out_;

  std::optional<SqueezedGru> df_gru_;
  std::optional<Conv2dNormAct> coef_conv_;
  std::optional<GroupedLinear> coef_out_;

  std::optional<DfnVadHead> vad_;

  std::optional<FilmFusion> film_;
};

}  // namespace qel::lattix
