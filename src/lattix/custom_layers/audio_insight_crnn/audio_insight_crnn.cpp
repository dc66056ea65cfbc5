/*
 * Builds the analysis network from its configuration and weights, then runs it over one magnitude
 * spectrogram. create checks the sizes, follows the time and frequency extents through six
 * convolution blocks to learn how wide the GRU input must be, and then builds the GRU and both
 * heads. forward cuts the input into segments, treats them as a batch through the blocks, flattens
 * each one into a vector, and hands the resulting sequence to the GRU and then to the heads. The
 * two must agree on which blocks are followed by a pool, because create derives the GRU input size
 * from that same schedule.
 */
#include "lattix/custom_layers/audio_insight_crnn/audio_insight_crnn.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <tuple>

#include "common/failure.h"
#include "lattix/ops/ops.h"

namespace qel::lattix {

namespace {

constexpr float kNormEps = 1e-5f;

// Moves a built layer into its slot, or passes the error on and leaves the slot untouched.
template <class T>
BuildStatus assign(std::optional<T>& slot, BuildResult<T> r) {
  if (!r.ok()) return make_err(std::move(r.error()));
  slot = std::move(r.value());
  return {};
}

bool nonzero(SizePair p) { return p.first != 0 && p.second != 0; }

}  // namespace

BuildResult<AudioInsightCrnn> AudioInsightCrnn::create(const AudioInsightCrnnConfig& c,
                                                       const AudioInsightCrnnParams& p) {
  if (c.segment_length == 0 || c.segment_hop == 0) {
    return build_error("AudioInsightCrnn segment length and hop must be non-zero");
  }
  if (c.channels_1 == 0 || c.channels_2 == 0 || c.channels_3 == 0 || c.gru_hidden == 0 ||
      !nonzero(c.conv_kernel) || !nonzero(c.pool_1) || !nonzero(c.pool_2) || !nonzero(c.pool_3)) {
    return build_error("AudioInsightCrnn sizes must be non-zero");
  }
  AudioInsightCrnn n;
  n.config_ = c;
  const std::size_t kt = c.conv_kernel.first, kf = c.conv_kernel.second;
  // Block i maps ch[i] channels to ch[i + 1], so the widths run 1, channels_1, channels_2 and then
  // channels_3 for the last four blocks.
  const std::array<std::size_t, 7> ch{
      1, c.channels_1, c.channels_2, c.channels_3, c.channels_3, c.channels_3, c.channels_3};
  // Time and frequency extents through the blocks: the pools fix them after blocks 1, 2 and 4.
  std::size_t t = 0, f = 0;
  for (std::size_t i = 0; i < 6; ++i) {
    Conv2dConfig cc;
    cc.in_channels = ch[i];
    cc.out_channels = ch[i + 1];
    cc.k_h = kt;
    // Half-kernel padding keeps the extent for odd kernels: size 5 pads 2 on both sides.
    cc.p_h = kt / 2;
    // The last block spans the pooled frequency axis, reducing it to one.
    cc.k_w = i == 5 ? c.pool_3.second : kf;
    cc.p_w = i == 5 ? 0 : kf / 2;
    auto conv = Conv2d::create(cc, p.frame_encoder.blocks[i].conv);
    if (!conv.ok()) return make_err(std::move(conv.error()));
    auto norm = BatchNorm::create(ch[i + 1], p.frame_encoder.blocks[i].norm, kNormEps);
    if (!norm.ok()) return make_err(std::move(norm.error()));
    // The first block has no known input extent, since the frame's bin count arrives with forward;
    // its pool sets t and f just below.
    if (i > 0) {
      t = conv.value().out_h(t);
      f = conv.value().out_w(f);
    }
    // The pools are adaptive, so their pairs are output extents and replace whatever the
    // convolution produced. Keep these indices in step with the pool choice in forward.
    if (i == 0) std::tie(t, f) = c.pool_1;
    if (i == 1) std::tie(t, f) = c.pool_2;
    if (i == 3) std::tie(t, f) = c.pool_3;
    if (t == 0 || f == 0) return build_error("AudioInsightCrnn kernels shrink a segment away");
    n.blocks_.push_back(Block{std::move(conv.value()), std::move(norm.value())});
  }
  if (f != 1) return build_error("AudioInsightCrnn frame encoder must end with one bin");
  GruConfig gc;
  gc.num_layers = c.gru_layers;
  gc.hidden_size = c.gru_hidden;
  // One GRU step is a flattened segment: channels_3 times the remaining time steps, the frequency
  // axis being one. With 128 channels and t = 4 that is 512.
  gc.input_size = c.channels_3 * t;
  const auto& first = p.gru.layers[0];
  // Bias is inferred from the first layer's stored tensors; the leading test keeps an absent layer
  // from being dereferenced.
  gc.bias = first && (first->bias_ih || first->bias_hh);
  QEL_TRY_BUILD(assign(n.gru_, Gru::create(gc, p.gru)));
  // forward asks the heads for 3 and 7 values, and a head refuses a record longer than its output.
  if (c.head_1_outputs < 3 || c.head_2_outputs < 7) {
    return build_error("analysis heads need 3 and 7 outputs");
  }
  const std::size_t D = c.gru_hidden;
  QEL_TRY_BUILD(assign(n.head_1_, AttentionPool::create(D, c.head_1_outputs, c.head_1, p.head_1)));
  QEL_TRY_BUILD(assign(n.head_2_, AttentionPool::create(D, c.head_2_outputs, c.head_2, p.head_2)));
  return n;
}

std::size_t AudioInsightCrnn::segments(std::size_t frames) const {
  const std::size_t L = config_.segment_length, H = config_.segment_hop;
  QEL_CHECK(H != 0, "attempt to divide by zero");
  if (frames <= L) return 1;
  // Rounds up so that a partial tail gets its own segment. With L = 100, H = 50 and 220 frames
  // this is 1 + 169 / 50 = 4; the last segment starts at frame 150 and holds 70 frames and 30 zero
  // ones.
  return 1 + (frames - L + H - 1) / H;
}

std::array<float, 10> AudioInsightCrnn::forward(ArenaSet& arenas, const Tensor& magnitudes,
                                                std::size_t bins) const {
  QEL_CHECK(bins != 0, "attempt to divide by zero");
  const Shape& ms = magnitudes.shape();
  QEL_CHECK(ms.ndim >= 1 && ms.dim(ms.ndim - 1) == bins, "AudioInsightCrnn input must be [T, F]");
  const std::size_t T = ms.numel() / bins, L = config_.segment_length;
  const std::size_t H = config_.segment_hop, F = bins;
  const std::size_t S = segments(T);
  StackArena& stack = arenas.stack();
  const float* md = nullptr;
  TensorMut mcopy = standard_or_copy(stack, magnitudes, &md);

  // Segment s covers frames [s H, s H + L); frames past the end are zero.
  TensorMut x = TensorMut::heap_uninit(arenas.heap(), {S, 1, L, F});
  for (std::size_t s = 0; s < S; ++s) {
    float* dst = x.data() + s * L * F;
    const std::size_t start = s * H;
    // If the hop exceeds the segment length, the last start can lie past the input, and T - start
    // would wrap around. With L = 10, H = 30 and T = 11, segment 1 starts at 30 and is all zeros.
    const std::size_t have = start < T ? std::min(L, T - start) : 0;
    if (have > 0) std::memcpy(dst, md + start * F, have * F * sizeof(float));
    // The tensor was allocated uninitialised, so the padding has to be written explicitly.
    std::fill(dst + have * F, dst + L * F, 0.0f);
  }
  const AdaptiveMaxPool2d pools[] = {{config_.pool_1.first, config_.pool_1.second},
                                     {config_.pool_2.first, config_.pool_2.second},
                                     {config_.pool_3.first, config_.pool_3.second}};
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    const Block& b = blocks_[i];
    TensorMut y =
        b.conv.forward(arenas, x.view(), {b.norm.scale(), b.norm.shift(), Activation::ReLU});
    // Drops the block's input before the pool allocates, which lowers the heap peak.
    x = TensorMut();
    if (i == 0 || i == 1 || i == 3) {
      x = pools[i == 0 ? 0 : i == 1 ? 1 : 2].forward(arenas, y.view());
    } else {
      x = std::move(y);
    }
  }
  // [S, C, t, 1] flattens channel-major into one vector per segment.
  const std::size_t V = x.shape().numel() / S;
  x.shape_mut() = Shape::standard({S, V});
  TensorMut seq = gru_->forward(arenas, x.view(), nullptr);  // [S, D]
  x = TensorMut();
  std::array<float, 10> record{};
  head_1_->forward(arenas, seq.view(), std::span<float>(record.data(), 3));
  // The second head writes right behind the first one's three values, giving the order a0..a2,
  // b0..b6.
  head_2_->forward(arenas, seq.view(), std::span<float>(record.data() + 3, 7));
  return record;
}

}  // namespace qel::lattix
