// The audio-insight CRNN analysis network: the magnitude spectrogram cut into overlapping
// segments, each segment encoded by six convolution blocks into one vector, a GRU over the
// segments and two attention-pooling heads over its outputs.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "lattix/arena.h"
#include "lattix/custom_layers/audio_insight_crnn/audio_insight_crnn_params.h"
#include "lattix/custom_layers/common/attention_pool.h"
#include "lattix/layers/build.h"
#include "lattix/layers/layers.h"

namespace qel::lattix {

class AudioInsightCrnn {
 public:
  static BuildResult<AudioInsightCrnn> create(const AudioInsightCrnnConfig& config,
                                              const AudioInsightCrnnParams& params);
  // magnitudes: [T, F] (F bins of the model). Returns a0..a2 then b0..b6. The GRU starts from
  // zeros on every call, so no state carries over between analyses.
  std::array<float, 10> forward(ArenaSet& arenas, const Tensor& magnitudes, std::size_t bins) const;
  // Segments the segmenter cuts T frames into.
  std::size_t segments(std::size_t frames) const;
  const AudioInsightCrnnConfig& config() const { return config_; }

 private:
  struct Block {
    Conv2d conv;
    BatchNorm norm;
  };
  AudioInsightCrnnConfig config_;
  std::vector<Block> blocks_;
  std::optional<Gru> gru_;
  std::optional<AttentionPool> head_1_, head_2_;
};

}  // namespace qel::lattix
