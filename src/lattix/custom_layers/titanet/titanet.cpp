/*
 * Chains feature extraction, encoding, pooling and projection into one embedding per call, however
 * many frames are given. Creation takes the channel counts from the encoder's table, so the stages
 * agree on their sizes. Forward normalises the projection to unit length in a separate owned
 * tensor.
 */
#include "lattix/custom_layers/titanet/titanet.h"

#include <cmath>

#include "common/failure.h"

namespace qel::lattix {

namespace {

constexpr float kNormEps = 1e-5f;

}  // namespace

BuildResult<TitaNet> TitaNet::create(const TitaNetParams& p, std::size_t bins) {
  const std::size_t C = ConvAsrEncoder::out_channels();
  TitaNet n;
  QEL_TRY_BUILD(assign_built(
      n.mel_, MelFeatures::create(ConvAsrEncoder::in_channels(), bins, p.mel_filterbank)));
  QEL_TRY_BUILD(assign_built(n.encoder_, ConvAsrEncoder::create(p.encoder)));
  QEL_TRY_BUILD(
      assign_built(n.pool_, AttentivePoolLayer::create(C, kAttentionChannels, p.attention_conv1,
                                                       p.attention_norm, p.attention_conv2)));
  // The pooled vector holds a mean and a deviation for each channel, hence 2C here and in the
  // projection.
  QEL_TRY_BUILD(assign_built(n.pool_norm_, BatchNorm::create(2 * C, p.pool_norm, kNormEps)));
  Conv1dConfig pc;
  pc.in_channels = 2 * C;
  pc.out_channels = kEmbeddingSize;
  QEL_TRY_BUILD(assign_built(n.projection_, Conv1d::create(pc, p.projection)));
  return n;
}

Tensor TitaNet::forward(ArenaSet& arenas, const float* planes, std::size_t frames) const {
  TensorMut z;
  {
    TensorMut features = mel_->forward(arenas, planes, frames);
    TensorMut encoded = encoder_->forward(arenas, features.view());
    // Intermediate tensors are dropped as soon as the next stage has consumed them, so they are
    // not held through the later stages.
    features = TensorMut();
    TensorMut pooled = pool_->forward(arenas, encoded.view());
    encoded = TensorMut();
    pool_norm_->forward_inplace(pooled);
    z = projection_->forward(arenas, pooled.view());
  }
  TensorMut voice = TensorMut::boxed({1, kEmbeddingSize});
  double sq = 0.0;
  for (std::size_t i = 0; i < kEmbeddingSize; ++i) {
    const double v = z.data()[i];
    sq += v * v;
  }
  const double norm = std::sqrt(sq);
  // Dividing by a zero or non-finite length would spoil the values, so they are then copied as
  // they are. Otherwise a vector 3, 4 with zeros elsewhere has length 5 and becomes 0.6, 0.8.
  const bool scale = std::isfinite(norm) && norm != 0.0;
  for (std::size_t i = 0; i < kEmbeddingSize; ++i) {
    voice.data()[i] = scale ? static_cast<float>(z.data()[i] / norm) : z.data()[i];
  }
  return Tensor(std::move(voice));
}

}  // namespace qel::lattix
