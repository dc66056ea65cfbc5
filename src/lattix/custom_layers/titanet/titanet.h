// The speaker-embedding network: log-mel features, the Jasper encoder, attentive statistics
// pooling and a projection to a unit-length voiceprint.
#pragma once

#include <cstddef>
#include <optional>

#include "lattix/arena.h"
#include "lattix/custom_layers/titanet/attentive_pool_layer.h"
#include "lattix/custom_layers/titanet/conv_asr_encoder.h"
#include "lattix/custom_layers/titanet/mel_features.h"
#include "lattix/custom_layers/titanet/titanet_params.h"
#include "lattix/layers/build.h"
#include "lattix/layers/layers.h"

namespace qel::lattix {

class TitaNet {
 public:
  static constexpr std::size_t kAttentionChannels = 128;
  static constexpr std::size_t kEmbeddingSize = 192;

  // bins: fft_size / 2 + 1 of the model's framing.
  static BuildResult<TitaNet> create(const TitaNetParams& params, std::size_t bins);
  // planes as MelFeatures takes them (frames >= 1). Returns an owned [1, 192] voiceprint of unit
  // length, or the projection unchanged when its length is zero or not finite.
  Tensor forward(ArenaSet& arenas, const float* planes, std::size_t frames) const;
  std::size_t bins() const { return mel_->bins(); }

 private:
  std::optional<MelFeatures> mel_;
  std::optional<ConvAsrEncoder> encoder_;
  std::optional<AttentivePoolLayer> pool_;
  std::optional<BatchNorm> pool_norm_;
  std::optional<Conv1d> projection_;
};

}  // namespace qel::lattix
