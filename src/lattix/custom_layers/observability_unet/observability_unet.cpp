/*
 * Turns a magnitude spectrogram into ten analysis values. Creation follows the frequency width
 * through every stage, because the linear layer must be sized to what the convolutions and pooling
 * really leave. A forward pass treats the frames as a one-channel image, alternates a block with a
 * pooling step, runs the bottleneck, collapses frequency to one value per channel, and hands both
 * heads the same time sequence. The frame count is known only per call, so it is checked there,
 * while the frequency size is settled at creation.
 */
#include "lattix/custom_layers/observability_unet/observability_unet.h"

#include <algorithm>
#include <span>
#include <string>

#include "common/failure.h"
#include "lattix/ops/ops.h"

namespace qel::lattix {

namespace {

constexpr float kNormEps = 1e-5f;
// Equals the number of stage slots in the parameter record, so clamping to it keeps the indexing
// in create within the array.
constexpr std::size_t kMaxStages = 3;
// Every stage pools 2 x 2 with stride 2, floor mode.
const PoolAxis kPool{2, 2, 0, 1};

template <class T>
BuildStatus assign(std::optional<T>& slot, BuildResult<T> r) {
  if (!r.ok()) return make_err(std::move(r.error()));
  slot = std::move(r.value());
  return {};
}

BuildResult<Conv2d> conv(std::size_t in, std::size_t out, SizePair k, const Conv2dParams& p) {
  Conv2dConfig c;
  c.in_channels = in;
  c.out_channels = out;
  c.k_h = k.first;
  c.k_w = k.second;
  // With unit stride, half the kernel as padding keeps the size for an odd kernel, but an even one
  // adds one: kernel 2 on 8 gives 8 + 2 - 2 + 1 = 9. Widths are therefore asked of the block
  // rather than assumed unchanged.
  c.p_h = k.first / 2;
  c.p_w = k.second / 2;
  return Conv2d::create(c, p);
}

// Gives 0 when the axis is shorter than the kernel, which create takes as an error. Otherwise
// floor mode drops an odd last element, so 257 bins become 128.
std::size_t pooled(std::size_t n) {
  return n < kPool.kernel ? 0 : MaxPool2d::output_size_for_dim(n, kPool, false);
}

}  // namespace

BuildResult<UnetBlock> UnetBlock::create(std::size_t in, std::size_t out, SizePair kernel,
                                         const UnetBlockParams& p) {
  UnetBlock b;
  QEL_TRY_BUILD(assign(b.conv1_, conv(in, out, kernel, p.conv1)));
  QEL_TRY_BUILD(assign(b.norm1_, BatchNorm::create(out, p.norm1, kNormEps)));
  QEL_TRY_BUILD(assign(b.conv2_, conv(out, out, kernel, p.conv2)));
  QEL_TRY_BUILD(assign(b.norm2_, BatchNorm::create(out, p.norm2, kNormEps)));
  return b;
}

TensorMut UnetBlock::forward(ArenaSet& arenas, const Tensor& x) const {
  // The normalisation goes into the convolution call as a scale and shift applied ahead of the
  // activation, so it needs no pass of its own.
  TensorMut y =
      conv1_->forward(arenas, x, {norm1_->scale(), norm1_->shift(), Activation::LeakyReLU});
  return conv2_->forward(arenas, y.view(),
                         {norm2_->scale(), norm2_->shift(), Activation::LeakyReLU});
}

BuildResult<ObservabilityUnet> ObservabilityUnet::create(const ObservabilityUnetConfig& c,
                                                         const ObservabilityUnetParams& p) {
  const std::size_t C = c.base_channels;
  if (c.fft_size < 2 || C == 0 || c.conv_kernel.first == 0 || c.conv_kernel.second == 0) {
    return build_error("ObservabilityUnet sizes must be non-zero");
  }
  const std::size_t S = std::min(c.encoder_stages, kMaxStages);
  // With at most three stages this bound keeps C << S at or below 2^23, so the shift cannot
  // overflow.
  if (C > (std::size_t{1} << 20)) return build_error("ObservabilityUnet channels too large");
  ObservabilityUnet n;
  n.bins_ = c.fft_size / 2 + 1;
  std::size_t in = 1, width = n.bins_;
  for (std::size_t s = 0; s < S; ++s) {
    if (!p.encoder_stages[s]) return build_error("Expected encoder stage params");
    // Channels double per stage: C = 16 with three stages gives 16, 32 and 64, then 128 in the
    // bottleneck.
    const std::size_t out = C << s;
    auto stage = UnetBlock::create(in, out, c.conv_kernel, p.encoder_stages[s]->block);
    if (!stage.ok()) return make_err(std::move(stage.error()));
    width = pooled(stage.value().out_freq(width));
    if (width == 0) return build_error("ObservabilityUnet pools the frequency axis away");
    n.stages_.push_back(std::move(stage.value()));
    in = out;
  }
  const std::size_t D = C << S;
  QEL_TRY_BUILD(assign(n.bottleneck_, UnetBlock::create(in, D, c.conv_kernel, p.bottleneck)));
  // The projection takes the width the blocks actually produce.
  width = n.bottleneck_->out_freq(width);
  QEL_TRY_BUILD(assign(n.linear_, Linear::create(width, 1, p.linear)));
  // forward gives the heads room for 3 and 7 values in its fixed record, so a head with fewer
  // outputs could not fill its share.
  if (c.head_1_outputs < 3 || c.head_2_outputs < 7) {
    return build_error("analysis heads need 3 and 7 outputs");
  }
  QEL_TRY_BUILD(assign(n.head_1_, AttentionPool::create(D, c.head_1_outputs, c.head_1, p.head_1)));
  QEL_TRY_BUILD(assign(n.head_2_, AttentionPool::create(D, c.head_2_outputs, c.head_2, p.head_2)));
  return n;
}

std::array<float, 10> ObservabilityUnet::forward(ArenaSet& arenas, const Tensor& magnitudes) const {
  const Shape& ms = magnitudes.shape();
  QEL_CHECK(ms.ndim >= 1 && ms.dim(ms.ndim - 1) == bins_,
            "ObservabilityUnet input must be [T, fft_size / 2 + 1]");
  const std::size_t T = ms.numel() / bins_;
  QEL_CHECK(T > 0, "ObservabilityUnet needs at least one frame");
  Tensor x =
      Tensor::borrowed(magnitudes.data(), magnitudes.len(), Shape::standard({1, 1, T, bins_}));
  const MaxPool2d pool(kPool, kPool, false);
  TensorMut cur;
  for (const UnetBlock& stage : stages_) {
    // cur is empty until the first stage has run, so the first block reads the input. With no
    // stages the bottleneck below reads it in the same way.
    TensorMut y = stage.forward(arenas, cur.data() != nullptr ? cur.view() : x.view());
    // With size-preserving kernels and three stages, 8 frames shrink to 4, 2 and 1, while 7 shrink
    // to 3 and 1 and stop here in the third stage.
    QEL_CHECK(y.shape().dim(2) >= kPool.kernel,
              "ObservabilityUnet has too few frames for its pooling stages");
    cur = pool.forward(arenas, y.view());
  }
  TensorMut z = bottleneck_->forward(arenas, cur.data() != nullptr ? cur.view() : x.view());
  cur = TensorMut();
  TensorMut proj = linear_->forward(arenas, z.view());  // [1, D, T', 1]
  z = TensorMut();
  const std::size_t D = proj.shape().dim(1), Tp = proj.shape().dim(2);
  // The batch and frequency dimensions are both 1, so dropping them changes only the shape and
  // moves no data.
  proj.shape_mut() = Shape::standard({D, Tp});
  TensorMut seq = transpose_copy(arenas.stack(), proj.view(), 0, 1);  // [T', D]
  std::array<float, 10> record{};
  head_1_->forward(arenas, seq.view(), std::span<float>(record.data(), 3));
  head_2_->forward(arenas, seq.view(), std::span<float>(record.data() + 3, 7));
  return record;
}

}  // namespace qel::lattix
