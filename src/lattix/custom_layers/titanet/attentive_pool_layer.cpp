/*
 * Pools a sequence of any length into one fixed-size vector of weighted means and deviations.
 * Plain statistics of each channel are computed first and folded into a bias for the first
 * attention convolution, which itself sees only the frames. Its output passes through ReLU, batch
 * norm and tanh, and the second convolution turns it into one score per channel and frame. A
 * softmax over time makes those scores into weights for the final statistics, which are taken from
 * the original input.
 */
#include "lattix/custom_layers/titanet/attentive_pool_layer.h"

#include <algorithm>
#include <cmath>

#include "common/failure.h"

namespace qel::lattix {

namespace {

constexpr float kNormEps = 1e-5f;
// Applied before each square root, so a channel that is constant over time gets a deviation of
// 1e-5 rather than 0.
constexpr float kVarianceFloor = 1e-10f;

}  // namespace

BuildResult<AttentivePoolLayer> AttentivePoolLayer::create(std::size_t C, std::size_t A,
                                                           const Conv1dParams& conv1,
                                                           const BatchNorm1dParams& norm,
                                                           const Conv1dParams& conv2) {
  // Checked here because forward indexes the statistic columns of this weight directly, up to
  // column 3C - 1.
  QEL_TRY_BUILD(expect_dims(conv1.weight, {A, 3 * C, 1}, "attention convolution 1 weight"));
  QEL_TRY_BUILD(expect_dims_opt(conv1.bias, {A}, "attention convolution 1 bias"));
  AttentivePoolLayer l;
  l.channels_ = C;
  l.attention_ = A;
  l.conv1_weight_ = conv1.weight.view();
  if (conv1.bias) l.conv1_bias_ = conv1.bias->view();
  const auto a = static_cast<std::int64_t>(A), c = static_cast<std::int64_t>(C);
  Conv1dConfig fc;
  fc.in_channels = C;
  fc.out_channels = A;
  // Only the first C input columns are used, and no bias is passed: forward adds the bias through
  // its shift, so giving it here too would count it twice.
  QEL_TRY_BUILD(assign_built(
      l.frame_conv_, Conv1d::create(fc, {conv1.weight.slice({{0, a}, {0, c}, {0, 1}}), {}})));
  QEL_TRY_BUILD(assign_built(l.norm_, BatchNorm::create(A, norm, kNormEps)));
  Conv1dConfig c2;
  c2.in_channels = A;
  c2.out_channels = C;
  QEL_TRY_BUILD(assign_built(l.conv2_, Conv1d::create(c2, conv2)));
  return l;
}

TensorMut AttentivePoolLayer::forward(ArenaSet& arenas, const Tensor& x) const {
  const Shape& s = x.shape();
  QEL_CHECK(s.ndim == 3 && s.dim(1) == channels_ && s.is_standard_layout() && s.dim(2) > 0,
            "attentive pooling input must be [1, C, T]");
  const std::size_t C = channels_, A = attention_, T = s.dim(2);
  const float* xp = x.data();
  // Plain statistics (population variance), then their share of the first convolution.
  TensorMut stats = TensorMut::temporary_uninit(arenas.stack(), {2, C});
  float* mu = stats.data();
  float* sigma = stats.data() + C;
  for (std::size_t c = 0; c < C; ++c) {
    const float* row = xp + c * T;
    double sum = 0.0;
    for (std::size_t t = 0; t < T; ++t) sum += row[t];
    mu[c] = static_cast<float>(sum) / static_cast<float>(T);
    double sq = 0.0;
    for (std::size_t t = 0; t < T; ++t) {
      const double d = static_cast<double>(row[t] - mu[c]);
      sq += d * d;
    }
    sigma[c] = std::sqrt(std::max(static_cast<float>(sq) / static_cast<float>(T), kVarianceFloor));
  }
  TensorMut shift = TensorMut::temporary_uninit(arenas.stack(), {A});
  const Shape& ws = conv1_weight_.shape();
  for (std::size_t a = 0; a < A; ++a) {
    const float* w = conv1_weight_.data() + a * ws.stride(0);
    // Columns C to 2C - 1 weigh the means and 2C to 3C - 1 the deviations. Both are constant over
    // time, so their contribution is one number per output channel. Strides are used because the
    // weight view need not be contiguous.
    double acc = conv1_bias_ ? conv1_bias_->data()[a * conv1_bias_->shape().stride(0)] : 0.0;
    for (std::size_t c = 0; c < C; ++c) {
      acc += static_cast<double>(w[(C + c) * ws.stride(1)]) * mu[c] +
             static_cast<double>(w[(2 * C + c) * ws.stride(1)]) * sigma[c];
    }
    shift.data()[a] = static_cast<float>(acc);
  }
  // The shift has to be added before the ReLU, since it is part of the convolution's own sum.
  TensorMut h = frame_conv_->forward(arenas, x, {nullptr, shift.data(), Activation::ReLU});
  norm_->forward_inplace(h);
  for (std::size_t i = 0; i < h.len(); ++i) h.data()[i] = std::tanh(h.data()[i]);
  TensorMut e = conv2_->forward(arenas, h.view());
  h = TensorMut();
  TensorMut out = TensorMut::heap_uninit(arenas.heap(), {1, 2 * C, 1});
  for (std::size_t c = 0; c < C; ++c) {
    float* w = e.data() + c * T;
    const float* row = xp + c * T;
    // Subtracting the peak makes the largest exponent 0, so exp cannot overflow and the total is
    // at least 1. Scores 1000 and 999 become 1 and 0.368, then weights 0.731 and 0.269.
    const float peak = *std::max_element(w, w + T);
    double total = 0.0;
    for (std::size_t t = 0; t < T; ++t) {
      w[t] = std::exp(w[t] - peak);
      total += w[t];
    }
    const float inv = static_cast<float>(1.0 / total);
    double mean = 0.0;
    for (std::size_t t = 0; t < T; ++t) {
      w[t] *= inv;
      mean += static_cast<double>(w[t]) * row[t];
    }
    // The weighted mean must be complete before the second pass, which measures each frame's
    // distance from it.
    const float m = static_cast<float>(mean);
    double var = 0.0;
    for (std::size_t t = 0; t < T; ++t) {
      const float d = row[t] - m;
      var += static_cast<double>(w[t]) * d * d;
    }
    out.data()[c] = m;
    out.data()[C + c] = std::sqrt(std::max(static_cast<float>(var), kVarianceFloor));
  }
  return out;
}

}  // namespace qel::lattix
