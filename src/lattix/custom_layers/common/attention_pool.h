// The attention-pooling head of the analysis networks: a sequence of feature vectors becomes one
// vector of scores (layer norm, attention over time, a small MLP).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "lattix/arena.h"
#include "lattix/custom_layers/common/common_params.h"
#include "lattix/layers/build.h"
#include "lattix/layers/layers.h"

namespace qel::lattix {

class AttentionPool {
 public:
  // features D, outputs of the last linear layer; only the leading hidden sizes of the
  // configuration are used, and their records must be present.
  static BuildResult<AttentionPool> create(std::size_t features, std::size_t outputs,
                                           const AudioInsightCrnnHeadConfig& config,
                                           const AttentionPoolParams& params);
  // x: [T, D] (any leading unit dims). Writes the first record.size() outputs; T = 0 and a
  // record longer than the output are broken invariants.
  void forward(ArenaSet& arenas, const Tensor& x, std::span<float> record) const;
  std::size_t features() const { return d_; }
  std::size_t outputs() const { return output_->out_features(); }

 private:
  std::size_t d_ = 0;
  std::optional<Tensor> norm_weight_, norm_bias_;
  std::optional<Linear> attention_;
  std::vector<Linear> hidden_;
  std::optional<Linear> output_;
  Activation hidden_activation_ = Activation::ReLU;
  Activation output_activation_ = Activation::ReLU;
  float temperature_ = 1.0f;
};

}  // namespace qel::lattix
