/*
 * Builds and runs a streaming spectrum enhancer. Each call cuts the frame to enhance, with any
 * look-ahead frames, from the window; the stem and encoder layers turn them into skips, the last
 * skip passes through the RnnFormer, and the decoder uses up the skips from the deepest back to
 * the stem's. The network's own output is a set of complex filter coefficients, which are then
 * applied to the window. The GRU states in the RnnFormer blocks carry over between calls, so
 * windows must come in stream order, one call per frame, with a reset between streams.
 */
#include "lattix/custom_layers/fast_enhancer/fast_enhancer.h"

#include <cstring>
#include <string>

#include "common/failure.h"
#include "lattix/ops/ops.h"

namespace qel::lattix {

namespace {

// Also sizes the array of skips in forward, so create has to refuse larger encoder counts.
constexpr std::size_t kMaxLayers = 8;

// A [rows, cols] standard matrix read as its [cols, rows] transpose, without a copy.
Tensor transposed(const float* data, std::size_t rows, std::size_t cols) {
  // Strides 2 and 3 belong to the last two axes, even in this two-axis shape. For a 2 x 3 source,
  // element [2, 1] of the result reads offset 2 * 1 + 1 * 3 = 5, which is row 1, column 2 of the
  // source. The data has to outlive the result.
  Shape s = Shape::standard({cols, rows});
  s.strides[2] = 1;
  s.strides[3] = cols;
  return Tensor::borrowed(data, rows * cols, s);
}

Conv2dNormActConfig block(std::size_t in, std::size_t out, SizePair kernel,
                          std::optional<Activation> act) {
  Conv2dNormActConfig c;
  c.kernel_t = kernel.first;
  c.kernel_f = kernel.second;
  c.in_channels = in;
  c.out_channels = out;
  c.activation = act;
  return c;
}

template <class T, std::size_t N>
BuildResult<const T*> entry(const std::array<std::optional<T>, N>& a, std::size_t i) {
  // Covers both a count beyond the N slots and an empty slot within them. The pointer returned
  // refers into the caller's record.
  if (i >= N || !a[i]) return build_error("Iterator should have enough items in it");
  return &*a[i];
}

}  // namespace

// ---- RnnFormerBlock --------------------------------------------------------------------------

BuildResult<RnnFormerBlock> RnnFormerBlock::create(std::size_t channels, std::size_t freq,
                                                   std::size_t hidden,
                                                   const RnnFormerBlockParams& p) {
  RnnFormerBlock b;
  b.p_ = channels;
  b.f_ = freq;
  GruConfig gc;
  // Equal input and hidden sizes keep P channels through the step, which the residual in forward
  // depends on.
  gc.hidden_size = channels;
  gc.input_size = channels;
  gc.bias = false;
  QEL_TRY_BUILD(assign_built(b.gru_, Gru::create(gc, p.gru)));
  QEL_TRY_BUILD(assign_built(b.linear_1_, Linear::create(channels, channels, p.linear_1)));
  QEL_TRY_BUILD(assign_built(b.freq_1_, Linear::create(freq, hidden, p.freq_linear_1)));
  QEL_TRY_BUILD(assign_built(b.freq_2_, Linear::create(hidden, freq, p.freq_linear_2)));
  QEL_TRY_BUILD(assign_built(b.linear_2_, Linear::create(channels, channels, p.linear_2)));
  // One hidden row of P values per frequency position: F_r = 24 and P = 20 take 480 floats.
  b.state_.reset(freq * channels);
  return b;
}

void RnnFormerBlock::reset() { state_.zero(); }

TensorMut RnnFormerBlock::forward(ArenaSet& arenas, const Tensor& x) {
  const Shape& s = x.shape();
  QEL_CHECK(s.ndim == 4, "Unexpected shape");
  QEL_CHECK(s.is_standard_layout() && s.dims[0] == 1 && s.dims[1] == 1 && s.dims[2] == f_ &&
                s.dims[3] == p_,
            "Unexpected shape");
  const std::size_t F = f_, P = p_;
  // Frequency takes the place of the batch axis, so the F positions share the GRU's weights while
  // each has its own row of state.
  const Tensor seq = Tensor::borrowed(x.data(), F * P, Shape::standard({1, F, P}));
  // One GRU step per frequency position, a linear, the residual.
  TensorMut a;
  {
    // h borrows state_, so the step overwrites the stored state in place; running the same frame
    // twice would advance it twice.
    TensorMut h = TensorMut::borrowed(state_.data(), state_.size(), Shape::standard({1, F, P}));
    TensorMut g = gru_->forward(arenas, seq, &h);
    g.shape_mut() = Shape::standard({F, P});
    a = linear_1_->forward(arenas, g.view());
  }
  a.shape_mut() = Shape::standard({1, F, P});
  add(a, seq);
  // The frequency MLP over each channel's row, a linear, the residual.
  TensorMut out;
  {
    // The linear works on the last axis, hence the transpose to put frequency there. It only
    // borrows a's data, and a is needed again as the second residual, so a must stay alive and
    // unchanged.
    TensorMut u = freq_1_->forward(arenas, transposed(a.data(), F, P));  // [P, F_h]
    relu(u);
    TensorMut v = freq_2_->forward(arenas, u.view());  // [P, F_r]
    out = linear_2_->forward(arenas, transposed(v.data(), P, F));
  }
  out.shape_mut() = Shape::standard({1, F, P});
  add(out, a.view());
  out.shape_mut() = Shape::standard({1, 1, F, P});
  return out;
}

// ---- RnnFormer -------------------------------------------------------------------------------

BuildResult<RnnFormer> RnnFormer::create(const RnnFormerConfig& c, const FastEnhancerParams& p) {
  // Zero blocks is valid: forward then hands the projected tensor straight to the projection back.
  if (c.blocks > kMaxLayers) return build_error("RnnFormer blocks must be 0 to 8");
  RnnFormer r;
  r.config_ = c;
  QEL_TRY_BUILD(assign_built(r.freq_in_, Linear::create(c.freq_in, c.freq, p.rnnformer_freq_in)));
  QEL_TRY_BUILD(assign_built(r.freq_out_, Linear::create(c.freq, c.freq_in, p.rnnformer_freq_out)));
  QEL_TRY_BUILD(assign_built(
      r.conv_in_,
      Conv2dNormAct::create(block(c.channels, c.inner, {1, 1}, {}), p.rnnformer_conv_in)));
  QEL_TRY_BUILD(assign_built(
      r.conv_out_,
      Conv2dNormAct::create(block(c.inner, c.channels, {1, 1}, {}), p.rnnformer_conv_out)));
  r.blocks_.reserve(c.blocks);
  for (std::size_t j = 0; j < c.blocks; ++j) {
    auto bp = entry(p.rnnformer_blocks, j);
    if (!bp.ok()) return make_err(std::move(bp.error()));
    QEL_TRY_BUILD(
        append_built(r.blocks_, RnnFormerBlock::create(c.inner, c.freq, c.hidden, *bp.value())));
  }
  return r;
}

void RnnFormer::reset() {
  for (RnnFormerBlock& b : blocks_) b.reset();
}

TensorMut RnnFormer::forward(ArenaSet& arenas, const Tensor& y) {
  const Shape& s = y.shape();
  QEL_CHECK(s.ndim == 4, "Unexpected shape");
  const std::size_t C = config_.channels, Fp = config_.freq_in, P = config_.inner, F = config_.freq;
  QEL_CHECK(s.dims[0] == 1 && s.dims[1] == C && s.dims[2] == 1 && s.dims[3] == Fp,
            "Unexpected shape");
  // The channels' rows as a [C, F'] matrix in y's own strides.
  Shape rows = Shape::standard({C, Fp});
  // When y is cut from a tensor of T frames, its channels lie T * F' apart, so the standard stride
  // of F' would read the wrong rows.
  rows.strides[2] = s.strides[1];
  rows.strides[3] = s.strides[3];
  TensorMut r;
  {
    TensorMut a = freq_in_->forward(arenas, Tensor::borrowed(y.data(), y.len(), rows));
    a.shape_mut() = Shape::standard({1, C, 1, F});
    TensorMut b = conv_in_->forward(arenas, a.view());  // [1, P, 1, F_r]
    // The blocks check for a standard layout, so the transpose is written out into r instead of
    // being passed on as a strided view.
    r = TensorMut::heap_uninit(arenas.heap(), {1, 1, F, P});
    TensorMut rows_fp = r.view_mut();
    rows_fp.shape_mut() = Shape::standard({F, P});
    copy_from_tensor(rows_fp, transposed(b.data(), P, F));
  }
  for (RnnFormerBlock& blk : blocks_) r = blk.forward(arenas, r.view());
  TensorMut out;
  {
    TensorMut rp = TensorMut::heap_uninit(arenas.heap(), {1, P, 1, F});
    TensorMut rp2 = rp.view_mut();
    rp2.shape_mut() = Shape::standard({P, F});
    copy_from_tensor(rp2, transposed(r.data(), F, P));
    // rp now holds the values, so r is dropped before the two projections produce their results.
    r = TensorMut();
    TensorMut c = conv_out_->forward(arenas, rp.view());  // [1, C, 1, F_r]
    out = freq_out_->forward(arenas, c.view());           // [1, C, 1, F']
  }
  add(out, y);
  return out;
}

// ---- FastEnhancer ----------------------------------------------------------------------------

BuildResult<FastEnhancer> FastEnhancer::create(const FastEnhancerConfig& c,
                                               const FastEnhancerParams& p) {
  const std::size_t C = c.channels, M = c.lookahead_frames, W = c.filter_taps, s = c.stem_stride;
  // A zero stride has to be refused here because the code below divides by it.
  if (c.fft_size < 2 || c.fft_size % 2 != 0 || C == 0 || c.stem_kernel == 0 || s == 0 ||
      c.encoder_kernel == 0 || c.decoder_kernel == 0 || W == 0 || c.rnnformer_channels == 0 ||
      c.rnnformer_freq == 0 || c.freq_hidden == 0) {
    return build_error("FastEnhancer sizes must be non-zero and the FFT size even");
  }
  const std::size_t F1 = c.fft_size / 2;
  // The upsampler multiplies the width by the same stride to get back to F1, so the division must
  // leave no remainder: fft_size 512 gives F1 = 256 of 257 bins, and stride 4 gives 64
  // frequencies.
  if (F1 % s != 0) return build_error("FastEnhancer stem stride must divide fft_size / 2");
  if (c.encoder_layers > kMaxLayers || c.decoder_layers > kMaxLayers ||
      c.rnnformer_blocks > kMaxLayers) {
    return build_error("FastEnhancer layer and block counts must be 0 to 8");
  }
  // Each decoder layer takes one encoder output as its skip; the stem's output is left for the
  // merge.
  if (c.decoder_layers != c.encoder_layers) {
    return build_error("FastEnhancer needs as many decoder layers as encoder layers");
  }
  if (c.lookahead_layers > c.encoder_layers) {
    return build_error("FastEnhancer lookahead layers must not exceed the encoder layers");
  }
  // forward starts its slice at W - M - 1, which would wrap around in unsigned arithmetic if W
  // were not above M.
  if (W < M + 1) return build_error("FastEnhancer filter taps must cover the lookahead frame");

  FastEnhancer n;
  n.config_ = c;
  n.bins_ = F1 + 1;
  n.freq_ = F1 / s;
  const Activation act = c.activation;
  Conv2dNormActConfig stem = block(2, C, {1, c.stem_kernel}, act);
  stem.stride_f = s;
  QEL_TRY_BUILD(assign_built(n.stem_, Conv2dNormAct::create(stem, p.stem)));
  // The width also depends on the kernel, so the built stem is asked for it; the RnnFormer is
  // sized for exactly freq_.
  if (n.stem_->out_freq(F1) != n.freq_) {
    return build_error("FastEnhancer stem gives " + std::to_string(n.stem_->out_freq(F1)) +
                       " frequencies, not " + std::to_string(n.freq_));
  }
  n.encoder_.reserve(c.encoder_layers);
  for (std::size_t i = 0; i < c.encoder_layers; ++i) {
    auto ep = entry(p.encoder_layers, i);
    if (!ep.ok()) return make_err(std::move(ep.error()));
    const bool ahead = i < c.lookahead_layers;
    // With M = 2 and two look-ahead layers, both have a time kernel of 3: the first is padded and
    // keeps 3 frames for the second, which is not padded and leaves 3 - 3 + 1 = 1.
    Conv2dNormActConfig e = block(C, C, {ahead ? M + 1 : 1, c.encoder_kernel}, act);
    e.lookahead = ahead ? M : 0;
    // Only the enhanced frame of the last look-ahead layer is used: its window of M + 1 frames
    // is exactly the input, so it needs no padding and gives that frame alone, and the layers
    // after it run on one frame.
    if (i + 1 == c.lookahead_layers) e.pad_time = false;
    QEL_TRY_BUILD(append_built(n.encoder_, Conv2dNormAct::create(e, *ep.value())));
  }
  RnnFormerConfig rc{
      C, n.freq_, c.rnnformer_channels, c.rnnformer_freq, c.freq_hidden, c.rnnformer_blocks};
  QEL_TRY_BUILD(assign_built(n.rnnformer_, RnnFormer::create(rc, p)));
  n.decoder_.reserve(c.decoder_layers);
  for (std::size_t d = 0; d < c.decoder_layers; ++d) {
    auto dp = entry(p.decoder_layers, d);
    if (!dp.ok()) return make_err(std::move(dp.error()));
    // The input is doubled because a skip is joined to the running tensor along the channels; this
    // 1 x 1 convolution brings it back to C before the second one works along frequency.
    auto first = Conv2dNormAct::create(block(2 * C, C, {1, 1}, act), dp.value()->first);
    if (!first.ok()) return make_err(std::move(first.error()));
    auto second =
        Conv2dNormAct::create(block(C, C, {1, c.decoder_kernel}, act), dp.value()->second);
    if (!second.ok()) return make_err(std::move(second.error()));
    n.decoder_.push_back({std::move(first.value()), std::move(second.value())});
  }
  QEL_TRY_BUILD(
      assign_built(n.merge_, Conv2dNormAct::create(block(2 * C, C, {1, 1}, act), p.output_merge)));
  // Each bin gets a real and an imaginary coefficient per tap, hence 2 * W channels. Norm and
  // activation are left out, as the coefficients may take either sign.
  Conv2dNormActConfig up = block(C, 2 * W, {1, c.stem_kernel}, std::nullopt);
  up.norm = false;
  QEL_TRY_BUILD(
      assign_built(n.upsampler_, Conv2dNormActPixelShuffle::create(up, s, p.output_upsampler)));
  return n;
}

void FastEnhancer::reset() { rnnformer_->reset(); }

TensorMut FastEnhancer::forward(ArenaSet& arenas, const Tensor& window) {
  const FastEnhancerConfig& c = config_;
  const std::size_t F = bins_, F1 = F - 1, W = c.filter_taps, M = c.lookahead_frames;
  const std::size_t C = c.channels, N = c.encoder_layers;
  const Shape& ws = window.shape();
  QEL_CHECK(
      ws.ndim == 4 && ws.dims[0] == 1 && ws.dims[1] == 2 && ws.dims[2] == F && ws.dims[3] == W,
      "FastEnhancer window must be [1, 2, F, filter_taps]");
  const auto end = [](std::size_t v) { return static_cast<std::int64_t>(v); };

  // The newest M + 1 frames without the highest bin, [1, 2, M + 1, F - 1], through the
  // encoder; every output is kept as a skip.
  std::array<TensorMut, kMaxLayers + 1> skips;
  {
    // Frames 1..M are read by the look-ahead layers alone.
    const std::size_t frames = c.lookahead_layers > 0 ? M + 1 : 1;
    // The slice starts at the enhanced frame. With W = 5 and M = 1 it covers frames 3 and 4 when
    // there are look-ahead layers, otherwise frame 3 alone.
    Tensor x =
        window.slice({{0, 1}, {0, 2}, {0, end(F1)}, {end(W - M - 1), end(W - M - 1 + frames)}});
    // The convolutions take time before frequency, while the window stores frequency first.
    TensorMut xt = permute_copy(arenas.stack(), x, {0, 1, 3, 2});
    skips[0] = stem_->forward(arenas, xt.view());
  }
  for (std::size_t i = 0; i < N; ++i) skips[i + 1] = encoder_[i].forward(arenas, skips[i].view());
  // Only the enhanced frame (the first) of each skip is used from here on.
  const auto first = [&](std::size_t i) {
    // Skips made before the last look-ahead layer still hold M + 1 frames. With N = 3, M = 2 and
    // two look-ahead layers, skips 0 and 1 have 3 frames and skips 2 and 3 have one.
    return skips[i].slice({{0, 1}, {0, end(C)}, {0, 1}, {0, kToEnd}});
  };

  // RnnFormer on the last encoder output; decoder layers, deepest skip first.
  TensorMut z = rnnformer_->forward(arenas, first(N));
  // For N = 3 the layers join skips 3, 2 and 1 in turn, and skip 0 remains for the merge.
  for (std::size_t d = 0; d < decoder_.size(); ++d) {
    TensorMut u;
    {
      TensorMut joined = concat_into_temporary(arenas.stack(), z.view(), first(N - d), 1);
      u = decoder_[d][0].forward(arenas, joined.view());
    }
    z = decoder_[d][1].forward(arenas, u.view());
    // This layer was the last reader of the skip, so it is released before the next one runs.
    skips[N - d] = TensorMut();
  }
  // Merge with the stem output, then per-bin coefficients [1, 2W, 1, F - 1].
  TensorMut coefs;
  {
    TensorMut m;
    {
      TensorMut joined = concat_into_temporary(arenas.stack(), z.view(), first(0), 1);
      // joined already holds both inputs, so they are dropped before the merge allocates its
      // output.
      z = TensorMut();
      skips[0] = TensorMut();
      m = merge_->forward(arenas, joined.view());
    }
    coefs = upsampler_->forward(arenas, m.view());
  }
  // Channel component * W + tap at bin f, read as [1, 2, F - 1, W].
  Tensor cv = coefs.view();
  const std::array<std::size_t, 4> to_bins{0, 1, 3, 2};
  // Only the shape changes, so the coefficients must lie contiguously, channel by channel. With W
  // = 5, channel 7 is component 1 (imaginary), tap 2.
  cv.shape_mut() = permuted_shape(Shape::standard({1, 2, W, F1}), to_bins);

  // The filter over the window's lower bins, then a zero highest bin.
  TensorMut out = TensorMut::heap_uninit(arenas.heap(), {1, 2, F, 1});
  {
    Tensor low = window.slice({{0, 1}, {0, 2}, {0, end(F1)}, {0, kToEnd}});
    TensorMut y = complex_spectrogram_filter(arenas, low, cv);
    for (std::size_t ri = 0; ri < 2; ++ri) {
      // Each component takes F floats in out but F1 in y. With F1 = 256, the imaginary part goes
      // from y[256] to out[257], and out[256] and out[513] are the highest bins. These need an
      // explicit zero because out starts uninitialized.
      std::memcpy(out.data() + ri * F, y.data() + ri * F1, F1 * sizeof(float));
      out.data()[ri * F + F1] = 0.0f;
    }
  }
  return out;
}

}  // namespace qel::lattix
