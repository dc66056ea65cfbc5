/*
 * Turns a sequence of feature vectors into one score vector. create checks the optional norm
 * tensors and chains the linear layers from the feature count through the hidden sizes to the
 * outputs. forward normalises each step, scores it with the attention layer, turns the scores into
 * weights over time, and sums the steps by weight. The pooled vector then passes through the
 * hidden layers and the output layer, alternating between two halves of one scratch buffer.
 * Scratch memory comes from the stack arena, and the result is copied into the caller's record.
 */
#include "lattix/custom_layers/common/attention_pool.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/failure.h"
#include "lattix/ops/ops.h"

namespace qel::lattix {

namespace {

// Added to the variance under the square root, so a step whose features are all equal does not
// divide by zero.
constexpr float kNormEps = 1e-5f;

}  // namespace

BuildResult<AttentionPool> AttentionPool::create(std::size_t features, std::size_t outputs,
                                                 const AudioInsightCrnnHeadConfig& config,
                                                 const AttentionPoolParams& params) {
  if (features == 0 || outputs == 0) return build_error("attention head sizes must be non-zero");
  AttentionPool p;
  p.d_ = features;
  p.hidden_activation_ = config.hidden_activation;
  p.output_activation_ = config.output_activation;
  p.temperature_ = config.temperature;
  if (params.norm_weight) {
    QEL_TRY_BUILD(expect_dims(*params.norm_weight, {features}, "attention head norm weight"));
    p.norm_weight_ = params.norm_weight->view();
  }
  if (params.norm_bias) {
    QEL_TRY_BUILD(expect_dims(*params.norm_bias, {features}, "attention head norm bias"));
    p.norm_bias_ = params.norm_bias->view();
  }
  auto att = Linear::create(features, 1, params.attention);
  if (!att.ok()) return make_err(std::move(att.error()));
  p.attention_ = std::move(att.value());

  // The present sizes lead; one absent before a present one is a malformed configuration.
  std::size_t count = 0;
  while (count < config.hidden_sizes.size() && config.hidden_sizes[count]) ++count;
  // Sizes {64, none, 32} stop the count at 1, and the 32 found here makes the build fail instead
  // of being dropped silently.
  for (std::size_t i = count; i < config.hidden_sizes.size(); ++i) {
    if (config.hidden_sizes[i]) return build_error("Expected layer config");
  }
  // Tracks the width entering the next layer: 128 features with hidden sizes 64 and 32 give 128 to
  // 64, 64 to 32, then 32 to outputs. With no hidden layer the output layer reads the features
  // directly.
  std::size_t in = features;
  for (std::size_t i = 0; i < count; ++i) {
    if (!params.hidden[i]) return build_error("Expected params");
    const std::size_t out = *config.hidden_sizes[i];
    auto lin = Linear::create(in, out, *params.hidden[i]);
    if (!lin.ok()) return make_err(std::move(lin.error()));
    p.hidden_.push_back(std::move(lin.value()));
    in = out;
  }
  auto out = Linear::create(in, outputs, params.output);
  if (!out.ok()) return make_err(std::move(out.error()));
  p.output_ = std::move(out.value());
  return p;
}

void AttentionPool::forward(ArenaSet& arenas, const Tensor& x, std::span<float> record) const {
  const Shape& s = x.shape();
  QEL_CHECK(s.ndim >= 2 && s.dim(s.ndim - 1) == d_, "attention head input must be [T, D]");
  // Leading dimensions are folded into the step count.
  const std::size_t D = d_, T = s.numel() / D;
  QEL_CHECK(T > 0, "attention head needs at least one step");
  QEL_CHECK(record.size() <= outputs(), "attention head has fewer outputs than the record");
  StackArena& stack = arenas.stack();
  const float* xd = nullptr;
  TensorMut copy = standard_or_copy(stack, x, &xd);

  // Layer norm per step; weight and bias only when stored.
  TensorMut xn = TensorMut::temporary_uninit(stack, {T, D});
  const float* w = norm_weight_ ? norm_weight_->data() : nullptr;
  const float* b = norm_bias_ ? norm_bias_->data() : nullptr;
  // The norm tensors are read through their stride, so they need not be contiguous.
  const std::size_t ws = norm_weight_ ? norm_weight_->shape().stride(0) : 0;
  const std::size_t bs = norm_bias_ ? norm_bias_->shape().stride(0) : 0;
  for (std::size_t t = 0; t < T; ++t) {
    const float* row = xd + t * D;
    float* o = xn.data() + t * D;
    float mean = 0.0f;
    for (std::size_t i = 0; i < D; ++i) mean += row[i];
    mean /= static_cast<float>(D);
    float var = 0.0f;
    for (std::size_t i = 0; i < D; ++i) var += (row[i] - mean) * (row[i] - mean);
    var /= static_cast<float>(D);
    const float inv = 1.0f / std::sqrt(var + kNormEps);
    for (std::size_t i = 0; i < D; ++i) {
      float v = (row[i] - mean) * inv;
      if (w != nullptr) v *= w[i * ws];
      if (b != nullptr) v += b[i * bs];
      o[i] = v;
    }
  }

  // Softmax over time of the tempered logits, maximum first.
  TensorMut weights = TensorMut::temporary_uninit(stack, {T});
  float* a = weights.data();
  // One logit per step: T rows spaced D floats apart go in, and results spaced one float apart
  // come out.
  attention_->forward_rows(xn.data(), T, D, a, 1);
  float peak = -INFINITY;
  for (std::size_t t = 0; t < T; ++t) {
    // The peak is taken after the division because it is subtracted from the tempered values.
    // Logits 2 and 0 at temperature 2 become 1 and 0, and end as weights of about 0.73 and 0.27.
    a[t] /= temperature_;
    peak = std::max(peak, a[t]);
  }
  float sum = 0.0f;
  // With the peak subtracted the largest exponent is 0, so for finite logits exp cannot overflow
  // and the sum is at least 1.
  for (std::size_t t = 0; t < T; ++t) sum += (a[t] = std::exp(a[t] - peak));
  for (std::size_t t = 0; t < T; ++t) a[t] /= sum;

  // Either half of the buffer may hold the pooled features, a hidden result or the final outputs,
  // so both are sized for the widest of these.
  std::size_t widest = std::max(D, outputs());
  for (const Linear& l : hidden_) widest = std::max(widest, l.out_features());
  TensorMut buf = TensorMut::temporary_uninit(stack, {2, widest});
  float* cur = buf.data();
  float* next = buf.data() + widest;
  // The sum below accumulates into memory that was allocated uninitialised.
  std::fill(cur, cur + D, 0.0f);
  for (std::size_t t = 0; t < T; ++t) {
    const float* row = xn.data() + t * D;
    for (std::size_t i = 0; i < D; ++i) cur[i] += a[t] * row[i];
  }
  std::size_t n = D;
  for (const Linear& l : hidden_) {
    l.forward_rows(cur, 1, n, next, l.out_features());
    n = l.out_features();
    activate_row(hidden_activation_, next, n);
    // The layer's result becomes the next input; n already holds its width.
    std::swap(cur, next);
  }
  output_->forward_rows(cur, 1, n, next, outputs());
  activate_row(output_activation_, next, outputs());
  // The activation has run over the full output row; the record takes just its leading values.
  std::copy(next, next + record.size(), record.begin());
}

}  // namespace qel::lattix
