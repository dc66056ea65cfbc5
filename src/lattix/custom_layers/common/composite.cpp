/*
 * Builds and runs composite blocks: two convolution blocks, a grouped linear layer, a GRU between
 * grouped projections, a complex filter over spectrogram taps, and FiLM conditioning. The static
 * create functions turn configuration and weight records into layers and return an error instead
 * of an object when a step fails. Both convolution blocks go through separable_groups, build_tail
 * and run_convs; they differ in how they pad and in the channel rearrangement that ends the second
 * one. SqueezedGru is the one block that keeps state between calls, so its results depend on call
 * order until reset is called. Output tensors allocated here come from the heap arena, while
 * padded or reordered inputs are made with the stack arena.
 */
#include "lattix/custom_layers/common/composite.h"

#include <cstring>
#include <numeric>
#include <string>

#include "common/failure.h"
#include "lattix/ops/ops.h"

namespace qel::lattix {

namespace {

constexpr float kNormEps = 1e-5f;

// The grouped convolution of a separable block, and whether it applies at all.
std::size_t separable_groups(const Conv2dNormActConfig& c, std::size_t out) {
  if (!c.separable) return 1;
  // 16 input and 24 output channels give 8 groups. When the channel counts share no factor, or the
  // kernel is 1 by 1, the block falls back to one ordinary convolution and needs no pointwise
  // weights.
  const std::size_t g = std::gcd(c.in_channels, out);
  return (g > 1 && c.kernel_t * c.kernel_f > 1) ? g : 1;
}

// The pointwise step and normalisation shared by both convolution blocks.
BuildStatus build_tail(const Conv2dNormActConfig& c, std::size_t channels, bool grouped,
                       const Conv2dNormActParams& p, std::optional<Conv2d>& pointwise,
                       std::optional<BatchNorm>& norm) {
  // A grouped convolution does not mix channels across groups, so the pointwise step has to follow
  // it. Its absence is an error here, since running without it would give a different network.
  if (grouped) {
    if (!p.pointwise) {
      return build_error(
          "Conv2dNormAct is configured with a separable layer but no weights were provided");
    }
    Conv2dConfig pc;
    pc.in_channels = channels;
    pc.out_channels = channels;
    auto pw = Conv2d::create(pc, *p.pointwise);
    if (!pw.ok()) return make_err(pw.error());
    pointwise = std::move(pw.value());
  }
  if (c.norm) {
    if (!p.norm) {
      return build_error(
          "Conv2dNormAct is configured with a norm layer but no weights were provided");
    }
    // Sized by the output channels of the last convolution, because that is where run_convs
    // applies the normalisation.
    auto bn = BatchNorm::create(channels, *p.norm, kNormEps);
    if (!bn.ok()) return make_err(bn.error());
    norm = std::move(bn.value());
  }
  return {};
}

// The convolution, then the pointwise step when there is one, with normalisation and activation
// applied by the last of them as it writes its output.
TensorMut run_convs(ArenaSet& arenas, const Tensor& x, const Conv2d& conv,
                    const std::optional<Conv2d>& pointwise, const std::optional<BatchNorm>& norm,
                    std::optional<Activation> act) {
  ConvEpilogue ep;
  if (norm) {
    ep.scale = norm->scale();
    ep.shift = norm->shift();
  }
  ep.activation = act;
  if (!pointwise) return conv.forward(arenas, x, ep);
  // The first convolution runs without the epilogue when a pointwise step follows; passing it here
  // too would normalise and activate twice.
  TensorMut y = conv.forward(arenas, x);
  return pointwise->forward(arenas, y.view(), ep);
}

}  // namespace

// ---- Conv2dNormAct ---------------------------------------------------------------------------

BuildResult<Conv2dNormAct> Conv2dNormAct::create(const Conv2dNormActConfig& c,
                                                 const Conv2dNormActParams& p) {
  // An empty activation compares unequal and passes, which means the block runs without one.
  if (c.activation == Activation::LeakyReLU) {
    return build_error("LeakyReLU activation is not supported in Conv2dNormAct");
  }
  if (c.kernel_t == 0 || c.kernel_f == 0 || c.stride_f == 0 || c.dilation_f == 0) {
    return build_error("Conv2dNormAct kernel, stride and dilation must be non-zero");
  }
  Conv2dNormAct b;
  b.config_ = c;
  std::size_t left = 0, right = 0, before = 0, after = 0;
  if (c.pad_freq) {
    // The padding that keeps the width at stride 1. Kernel 3 with dilation 2 needs 4, split 2 and
    // 2; kernel 4 with dilation 1 needs 3, split 1 and 2, with the extra bin on the high side.
    const std::size_t total = (c.kernel_f - 1) * c.dilation_f;
    left = total / 2;
    right = total - left;
  }
  if (c.pad_time) {
    // Checked before the subtraction below, which would wrap around for a larger lookahead.
    if (c.lookahead > c.kernel_t - 1) return build_error("Conv2dNormAct lookahead exceeds kernel");
    // The kernel's reach of kernel_t - 1 frames is split between past and future: kernel 3 with
    // lookahead 1 pads one frame on each side, and with lookahead 0 it pads two frames before and
    // none after, so no output sees a later frame.
    before = c.kernel_t - 1 - c.lookahead;
    after = c.lookahead;
  }
  // The convolution's own frequency padding is symmetric. Uneven frequency padding, or padding in
  // time, needs a padded copy of the input; the plain symmetric case avoids that copy.
  b.explicit_pad_ = left != right || before != 0 || after != 0;
  b.pad_ = PadCounts{left, right, before, after};
  const std::size_t groups = separable_groups(c, c.out_channels);
  Conv2dConfig cc;
  cc.in_channels = c.in_channels;
  cc.out_channels = c.out_channels;
  cc.k_h = c.kernel_t;
  cc.k_w = c.kernel_f;
  cc.s_w = c.stride_f;
  cc.d_w = c.dilation_f;
  // Once pad_copy does the work it adds the frequency padding as well, so the convolution must add
  // none or the bins would be padded twice.
  cc.p_w = b.explicit_pad_ ? 0 : left;
  cc.groups = groups;
  auto conv = Conv2d::create(cc, p.conv);
  if (!conv.ok()) return make_err(conv.error());
  b.conv_ = std::move(conv.value());
  // Pointwise weights are required exactly when the convolution above was built with more than one
  // group.
  QEL_TRY_BUILD(build_tail(c, c.out_channels, groups > 1, p, b.pointwise_, b.norm_));
  return b;
}

std::size_t Conv2dNormAct::out_freq(std::size_t f) const {
  // Follows the same two paths as forward. With kernel 4, stride 1 and 32 bins, the explicit
  // padding gives 35 bins and the convolution brings them back to 32.
  return conv_.out_w(explicit_pad_ ? f + pad_.before_last + pad_.after_last : f);
}

TensorMut Conv2dNormAct::forward(ArenaSet& arenas, const Tensor& x) const {
  if (explicit_pad_) {
    // The padded copy must live until run_convs returns, since the convolution reads from it.
    TensorMut padded = pad_copy(arenas.stack(), x, pad_);
    return run_convs(arenas, padded.view(), conv_, pointwise_, norm_, config_.activation);
  }
  return run_convs(arenas, x, conv_, pointwise_, norm_, config_.activation);
}

// ---- Conv2dNormActPixelShuffle ---------------------------------------------------------------

BuildResult<Conv2dNormActPixelShuffle> Conv2dNormActPixelShuffle::create(
    const Conv2dNormActConfig& c, std::size_t upscale, const Conv2dNormActParams& p) {
  if (c.activation && *c.activation != Activation::ReLU && *c.activation != Activation::SiLU) {
    return build_error("Unsupported activation");
  }
  if (c.kernel_t == 0 || c.kernel_f == 0 || upscale == 0) {
    return build_error("Conv2dNormActPixelShuffle kernel and upscale must be non-zero");
  }
  Conv2dNormActPixelShuffle b;
  b.config_ = c;
  b.r_ = upscale;
  // The convolution makes upscale channels for each output channel, and the shuffle in forward
  // trades them for frequency bins. Normalisation runs before the shuffle, so it is sized for the
  // wide count too.
  const std::size_t wide = c.out_channels * upscale;
  const std::size_t left = (c.kernel_f - 1) / 2;
  // Time padding is all in front, so no output frame sees a later one. Frequency keeps its width,
  // with any odd bin on the high side: kernel 4 pads 1 and 2.
  b.pad_ = PadCounts{left, c.kernel_f - 1 - left, c.kernel_t - 1, 0};
  const std::size_t groups = separable_groups(c, wide);
  Conv2dConfig cc;
  cc.in_channels = c.in_channels;
  cc.out_channels = wide;
  cc.k_h = c.kernel_t;
  cc.k_w = c.kernel_f;
  cc.groups = groups;
  auto conv = Conv2d::create(cc, p.conv);
  if (!conv.ok()) return make_err(conv.error());
  b.conv_ = std::move(conv.value());
  QEL_TRY_BUILD(build_tail(c, wide, groups > 1, p, b.pointwise_, b.norm_));
  return b;
}

TensorMut Conv2dNormActPixelShuffle::forward(ArenaSet& arenas, const Tensor& x) const {
  // Declared outside the scope so that the padded copy is released before the shuffled output is
  // allocated.
  TensorMut y;
  {
    TensorMut padded = pad_copy(arenas.stack(), x, pad_);
    y = run_convs(arenas, padded.view(), conv_, pointwise_, norm_, config_.activation);
  }
  // Channel k * C + c at frequency f becomes channel c at frequency f * r + k.
  const Shape& s = y.shape();
  const std::size_t B = s.dim(0), T = s.dim(2), F = s.dim(3), C = config_.out_channels;
  TensorMut out = TensorMut::heap_uninit(arenas.heap(), {B, C, T, F * r_});
  for (std::size_t b = 0; b < B; ++b)
    for (std::size_t c = 0; c < C; ++c)
      for (std::size_t t = 0; t < T; ++t) {
        float* o = out.data() + ((b * C + c) * T + t) * F * r_;
        for (std::size_t k = 0; k < r_; ++k) {
          // With C = 2 and r = 3, input channel 5 is k = 2, c = 1, so its bin 4 lands in output
          // channel 1 at bin 4 * 3 + 2 = 14. The r input channels of one output channel lie C
          // apart and interleave to fill its row without gaps.
          const float* in = y.data() + ((b * C * r_ + k * C + c) * T + t) * F;
          for (std::size_t f = 0; f < F; ++f) o[f * r_ + k] = in[f];
        }
      }
  return out;
}

// ---- GroupedLinear ---------------------------------------------------------------------------

BuildResult<GroupedLinear> GroupedLinear::create(std::size_t in, std::size_t out,
                                                 std::size_t groups, const GroupedLinearParams& p) {
  // The upper bound is the number of slots in the parameter record. Zero is refused before the
  // remainders below divide by it.
  if (groups == 0 || groups > p.groups.size())
    return build_error("GroupedLinear groups must be 1 to 8");
  if (in % groups != 0 || out % groups != 0) {
    return build_error("GroupedLinear features must divide by groups");
  }
  GroupedLinear g;
  g.in_ = in;
  g.out_ = out;
  g.groups_ = groups;
  g.linears_.reserve(groups);
  for (std::size_t i = 0; i < groups; ++i) {
    if (!p.groups[i]) return build_error("Layer parameters should be present");
    // Group i serves slice i of the features: 64 inputs and 32 outputs in 4 groups make four
    // layers of 16 to 8.
    auto l = Linear::create(in / groups, out / groups, *p.groups[i]);
    if (!l.ok()) return make_err(l.error());
    g.linears_.push_back(std::move(l.value()));
  }
  return g;
}

TensorMut GroupedLinear::forward(ArenaSet& arenas, const Tensor& x) const {
  const Shape& s = x.shape();
  QEL_CHECK(s.ndim == 2 || s.ndim == 3,
            std::to_string(s.ndim) + "-dimensional inputs are not supported");
  QEL_CHECK(s.dim(s.ndim - 1) == in_, "GroupedLinear input features do not match");
  const float* xd = nullptr;
  // The groups below address rows by plain offsets, so the input has to be in standard layout. The
  // returned tensor stays in scope because xd may point into it.
  TensorMut copy = standard_or_copy(arenas.stack(), x, &xd);
  TensorMut out = s.ndim == 2 ? TensorMut::heap_uninit(arenas.heap(), {s.dim(0), out_})
                              : TensorMut::heap_uninit(arenas.heap(), {s.dim(0), s.dim(1), out_});
  const std::size_t rows = in_ == 0 ? 0 : s.numel() / in_;
  const std::size_t in_g = in_ / groups_, out_g = out_ / groups_;
  for (std::size_t g = 0; g < groups_; ++g) {
    // The full widths serve as row strides, so a group steps over its neighbours' columns. With 64
    // inputs, 32 outputs and 4 groups, group 2 reads columns 32 to 47 and writes columns 16 to 23.
    linears_[g].forward_rows(xd + g * in_g, rows, in_, out.data() + g * out_g, out_);
  }
  return out;
}

// ---- SqueezedGru -----------------------------------------------------------------------------

BuildResult<SqueezedGru> SqueezedGru::create(const SqueezedGruConfig& c, const SqueezedGruParams& p,
                                             std::size_t batch) {
  SqueezedGru s;
  s.config_ = c;
  s.batch_ = batch;
  auto in = GroupedLinear::create(c.input_size, c.hidden_size, c.groups, p.input);
  if (!in.ok()) return make_err(in.error());
  s.input_ = std::move(in.value());
  GruConfig gc;
  gc.num_layers = c.num_layers;
  gc.hidden_size = c.hidden_size;
  // The GRU reads the input projection's result, which is already hidden_size wide.
  gc.input_size = c.hidden_size;
  gc.batch_first = true;
  gc.bias = c.gru_bias;
  auto gru = Gru::create(gc, p.gru);
  if (!gru.ok()) return make_err(gru.error());
  s.gru_ = std::move(gru.value());
  if (c.output) {
    if (!p.output) {
      return build_error(
          "SqueezedGru is configured with an output layer but no weights were provided");
    }
    auto out = GroupedLinear::create(c.hidden_size, *c.output, c.groups, *p.output);
    if (!out.ok()) return make_err(out.error());
    s.output_ = std::move(out.value());
  }
  // One hidden vector per layer and batch entry: 2 layers, batch 1 and hidden size 256 take 512
  // floats. The batch is therefore fixed at creation, and forward checks it.
  s.state_.reset(c.num_layers * batch * c.hidden_size);
  return s;
}

std::size_t SqueezedGru::out_features() const {
  return config_.output ? *config_.output : config_.hidden_size;
}

// Call this between unrelated sequences; otherwise the next forward starts from the hidden state
// of the previous one.
void SqueezedGru::reset() { state_.zero(); }

TensorMut SqueezedGru::forward(ArenaSet& arenas, const Tensor& x) {
  QEL_CHECK(x.shape().ndim == 3 && x.shape().dim(0) == batch_,
            "SqueezedGru input must be [B, T, input]");
  TensorMut seq;
  {
    // The scope ends the life of the projected input once the GRU has read it, before the output
    // layer allocates.
    TensorMut y = input_->forward(arenas, x);
    if (config_.relu) relu(y);
    // Lends state_ to the GRU as [layers, batch, hidden] without copying, so the hidden state it
    // leaves there carries into the next call.
    TensorMut h =
        TensorMut::borrowed(state_.data(), state_.size(),
                            Shape::standard({config_.num_layers, batch_, config_.hidden_size}));
    seq = gru_->forward(arenas, y.view(), &h);
  }
  // Without an output layer the GRU sequence is returned as it is; the configured ReLU applies to
  // the two projections, not to the GRU's own output.
  if (!output_) return seq;
  TensorMut out = output_->forward(arenas, seq.view());
  if (config_.relu) relu(out);
  return out;
}

// ---- ComplexSpectrogramFilter ----------------------------------------------------------------

TensorMut complex_spectrogram_filter(ArenaSet& arenas, const Tensor& spec, const Tensor& coefs) {
  const Shape& s = spec.shape();
  const Shape& c = coefs.shape();
  QEL_CHECK(s.ndim == 4 && c.ndim == 4, "spectrogram filter operands must be rank 4");
  // K comes from the spectrogram. The coefficients may carry more taps, of which the first K are
  // used.
  const std::size_t N = s.dims[0], F = s.dims[2], K = s.dims[3];
  QEL_CHECK(s.dims[1] == 2 && c.dims[0] == N && c.dims[1] == 2 && c.dims[2] == F && c.dims[3] >= K,
            "spectrogram filter coefficients do not match the spectrum");
  TensorMut out = TensorMut::heap_uninit(arenas.heap(), {N, 2, F, 1});
  const auto& ss = s.strides;
  const auto& cs = c.strides;
  for (std::size_t n = 0; n < N; ++n)
    for (std::size_t f = 0; f < F; ++f) {
      // Both operands are walked by their strides, so views that are not contiguous work. Axis 1
      // separates the real plane from the imaginary one.
      const float* sr = spec.data() + n * ss[0] + f * ss[2];
      const float* si = sr + ss[1];
      const float* cr = coefs.data() + n * cs[0] + f * cs[2];
      const float* ci = cr + cs[1];
      float re = 0.0f, im = 0.0f;
      for (std::size_t k = 0; k < K; ++k) {
        const float a = sr[k * ss[3]], b = si[k * ss[3]];
        const float x = cr[k * cs[3]], y = ci[k * cs[3]];
        // Complex product without conjugation, summed over the taps: (1 + 2i) times (3 + 4i) adds
        // 3 - 8 = -5 to re and 6 + 4 = 10 to im.
        re += a * x - b * y;
        im += b * x + a * y;
      }
      out.data()[(n * 2) * F + f] = re;
      out.data()[(n * 2 + 1) * F + f] = im;
    }
  return out;
}

// ---- FiLM ------------------------------------------------------------------------------------

BuildResult<FilmFusion> FilmFusion::create(std::size_t d, std::size_t s,
                                           std::optional<std::size_t> hidden,
                                           const FilmFusionParams& p) {
  FilmFusion f;
  f.d_ = d;
  f.s_ = s;
  // Without an explicit hidden size the middle layer is as wide as the speaker vector.
  f.hidden_ = hidden ? *hidden : s;
  auto first = Linear::create(s, f.hidden_, p.first);
  if (!first.ok()) return make_err(first.error());
  // Each output row holds d gains followed by d offsets, which apply splits at d_.
  auto second = Linear::create(f.hidden_, 2 * d, p.second);
  if (!second.ok()) return make_err(second.error());
  f.first_ = std::move(first.value());
  f.second_ = std::move(second.value());
  return f;
}

TensorMut FilmFusion::apply(ArenaSet& arenas, const Tensor& x, const Tensor& speaker) const {
  const Shape& xs = x.shape();
  QEL_CHECK(xs.ndim == 3 && xs.dim(2) == d_, "FiLM input must be [B, T, D]");
  const std::size_t B = xs.dim(0), T = xs.dim(1);
  const Shape& ss = speaker.shape();
  // A rank 1 speaker is a single row. The raw dims slots are read from the end, with slot 3
  // holding the features and slot 2 the rows.
  const std::size_t rows = ss.ndim == 1 ? 1 : ss.dims[2];
  QEL_CHECK(ss.dims[3] == s_ && (rows == 1 || rows == B), "FiLM speaker must be [1 or B, S]");
  TensorMut out = TensorMut::heap_uninit(arenas.heap(), {B, T, d_});
  // Outlives the scope below, which releases the hidden activations as soon as the second layer
  // has read them.
  TensorMut gb;
  {
    TensorMut h = first_->forward(arenas, speaker);
    silu(h);
    gb = second_->forward(arenas, h.view());
  }
  for (std::size_t b = 0; b < B; ++b) {
    // A single speaker row is shared by the whole batch; otherwise entry b uses its own row of 2 *
    // d_ values.
    const float* g = gb.data() + (rows == 1 ? 0 : b) * 2 * d_;
    const float* beta = g + d_;
    for (std::size_t t = 0; t < T; ++t)
      for (std::size_t j = 0; j < d_; ++j) {
        const float v = x.data()[b * xs.stride(0) + t * xs.stride(1) + j * xs.stride(2)];
        // The gain is stored relative to one, so zero gain and offset leave the input unchanged. A
        // gain of 0.5 and an offset of -1 turn 4 into 1.5 * 4 - 1 = 5.
        out.data()[(b * T + t) * d_ + j] = (1.0f + g[j]) * v + beta[j];
      }
  }
  return out;
}

}  // namespace qel::lattix
