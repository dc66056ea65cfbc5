/*
 * Turns a window of complex spectra into a per-frame embedding and, separately, turns such an
 * embedding into a speech probability. The encoder scales the window, derives log band energies
 * and low-bin values from the same kt frames, runs each through its own convolutions and joins
 * them in a GRU. Its output also carries the scaled window and the intermediate feature maps, so a
 * caller can reuse them without recomputing. The GRU state persists between calls, so frames must
 * be supplied in order; the speech head is const and takes only the embedding.
 */
#include "lattix/custom_layers/dfn/dfn_encoder.h"

#include <cmath>
#include <string>

#include "common/failure.h"
#include "lattix/ops/ops.h"

namespace qel::lattix {

namespace {

std::string size_text(std::size_t v) { return std::to_string(v); }

}  // namespace

// Both sizes are converted to float before dividing, as integer division would give 0 for usual
// sizes: 960 and 480 give 960 / 921600, about 0.00104. fft_size must not be zero.
float dfn_wnorm(std::size_t fft_size, std::size_t hop_size) {
  return 2.0f * static_cast<float>(hop_size) /
         (static_cast<float>(fft_size) * static_cast<float>(fft_size));
}

// The time padding flag decides the frame count: without padding, a kernel spanning all its input
// frames leaves exactly one. Lookahead and dilation keep their defaults.
Conv2dNormActConfig dfn_block(std::size_t in, std::size_t out, SizePair kernel, bool separable,
                              std::size_t stride_f, bool pad_time) {
  Conv2dNormActConfig c;
  c.kernel_t = kernel.first;
  c.kernel_f = kernel.second;
  c.in_channels = in;
  c.out_channels = out;
  c.stride_f = stride_f;
  c.activation = Activation::ReLU;
  c.pad_freq = true;
  c.pad_time = pad_time;
  c.separable = separable;
  c.norm = true;
  return c;
}

// Rejects inconsistent sizes before any layer is built, then checks the widths the built layers
// really produce.
BuildResult<DfnEncoder> DfnEncoder::create(const DfnEncoderConfig& c, const Tensor& erb_fb,
                                           const EncoderParams& ep) {
  if (c.fft_size < 2 || c.hop_size == 0 || c.window_frames == 0 || c.erb_bands == 0 ||
      c.conv_channels == 0 || c.emb_hidden == 0) {
    return build_error("DeepFilterNet sizes must be non-zero");
  }
  const std::size_t F = c.fft_size / 2 + 1;
  const std::size_t C = c.conv_channels, E = c.erb_bands, H = c.emb_hidden;
  const std::size_t kt = c.input_kernel.first;
  if (c.df_bins == 0 || c.df_bins > F) return build_error("df_bins must be 1 to the bin count");
  // input_end is one past the last frame read, so it must leave room for kt frames and stay inside
  // the window. With 5 window frames and kt = 3, the values 3 to 5 pass.
  if (kt == 0 || c.input_end < kt || c.input_end > c.window_frames) {
    return build_error("input_kernel spans more frames than the window");
  }
  // Two of the ERB blocks halve the width and one low-bin block does, so uneven sizes would fail
  // the width comparison below.
  if (E % 4 != 0 || c.df_bins % 2 != 0) {
    return build_error("erb_bands must divide by 4 and df_bins by 2");
  }

  DfnEncoder n;
  n.config_ = c;
  n.bins_ = F;
  n.wnorm_ = dfn_wnorm(c.fft_size, c.hop_size);
  QEL_TRY_BUILD(expect_dims(erb_fb, {F, E}, "erb_fb"));
  n.erb_fb_ = erb_fb.view();

  const bool sep = c.separable;
  // erb_in_conv and spec_in_conv reduce the kt input frames to one; the others pad in time.
  const struct {
    const Conv2dNormActParams& params;
    std::size_t in;
    SizePair kernel;
    std::size_t stride_f;
    bool pad_time;
  } erb[] = {{ep.erb_in_conv, 1, c.input_kernel, 1, false},
             {ep.erb_conv1, C, c.conv_kernel, 2, true},
             {ep.erb_conv2, C, c.conv_kernel, 2, true},
             {ep.erb_conv3, C, c.conv_kernel, 1, true}};
  // Rows are built in table order, which forward relies on when it indexes the blocks 0 to 3.
  for (const auto& b : erb) {
    QEL_TRY_BUILD(append_built(
        n.erb_convs_, Conv2dNormAct::create(
                          dfn_block(b.in, C, b.kernel, sep, b.stride_f, b.pad_time), b.params)));
  }
  QEL_TRY_BUILD(assign_built(
      n.spec_in_conv_,
      Conv2dNormAct::create(dfn_block(2, C, c.input_kernel, sep, 1, false), ep.spec_in_conv)));
  QEL_TRY_BUILD(assign_built(
      n.spec_conv1_,
      Conv2dNormAct::create(dfn_block(C, C, c.conv_kernel, sep, 2, true), ep.spec_conv1)));
  // The frequency widths the blocks produce must be the ones the projections were trained for.
  std::size_t w = E;
  std::array<std::size_t, 4> widths{};
  // Follows the width through the chain: E = 32 must give 32, 16, 8, 8.
  for (std::size_t i = 0; i < 4; ++i) widths[i] = w = n.erb_convs_[i].out_freq(w);
  n.w3_ = widths[3];
  const std::size_t wc0 = n.spec_in_conv_->out_freq(c.df_bins);
  const std::size_t wc1 = n.spec_conv1_->out_freq(wc0);
  if (widths[0] != E || widths[1] != E / 2 || widths[2] != E / 4 || widths[3] != E / 4 ||
      wc0 != c.df_bins || wc1 != c.df_bins / 2) {
    return build_error("DeepFilterNet kernels do not give the expected frequency widths (erb " +
                       size_text(E) + " -> " + size_text(widths[3]) + ", df " +
                       size_text(c.df_bins) + " -> " + size_text(wc1) + ")");
  }
  // Width of the flattened ERB features, and also the target of the low-bin projection, so the GRU
  // input is twice this: C = 64 and E = 32 give 512 and 1024.
  const std::size_t emb_in = C * E / 4;
  QEL_TRY_BUILD(assign_built(n.spec_embed_, GroupedLinear::create(C * c.df_bins / 2, emb_in,
                                                                  c.linear_groups, ep.spec_embed)));
  SqueezedGruConfig sg;
  sg.input_size = 2 * emb_in;
  sg.hidden_size = H;
  sg.num_layers = c.enc_gru_layers;
  sg.groups = c.linear_groups;
  QEL_TRY_BUILD(assign_built(n.embed_gru_, SqueezedGru::create(sg, ep.embed_gru)));
  return n;
}

// The GRU state is the only thing forward changes in the encoder, so this is enough to start a new
// stream.
void DfnEncoder::reset() { embed_gru_->reset(); }

// Each call advances the GRU by one step, so make one call per frame.
DfnEncoder::Output DfnEncoder::forward(ArenaSet& arenas, const Tensor& window) {
  const DfnEncoderConfig& c = config_;
  const std::size_t F = bins_, W = c.window_frames, E = c.erb_bands;
  const std::size_t kt = c.input_kernel.first, DB = c.df_bins;
  StackArena& stack = arenas.stack();
  QEL_CHECK(window.shape().ndim == 4 && window.shape().dims[1] == 2 &&
                window.shape().dims[2] == F && window.shape().dims[3] == W,
            "DeepFilterNet window must be [1, 2, F, W]");

  Output out;
  // The scaled window, [1, 2, F, W].
  out.window = TensorMut::temporary_uninit(stack, {1, 2, F, W});
  // An alias, not a second tensor: scaling through x fills the window handed back in the output,
  // while the caller's input stays unchanged.
  TensorMut& x = out.window;
  copy_from_tensor(x, window);
  for (std::size_t i = 0; i < 2 * F * W; ++i) x.data()[i] *= wnorm_;
  const float* re = x.data();
  const float* im = x.data() + F * W;
  // First frame read. create guarantees input_end >= kt, so this cannot wrap; 5 and 3 give frames
  // 2 to 4.
  const std::size_t t0 = c.input_end - kt;

  // ERB features [1, 1, kt, E].
  TensorMut erb_feat = TensorMut::temporary_uninit(stack, {1, 1, kt, E});
  {
    TensorMut power = TensorMut::temporary_uninit(stack, {kt, F});
    for (std::size_t t = 0; t < kt; ++t)
      for (std::size_t f = 0; f < F; ++f) {
        const float a = re[f * W + t0 + t], b = im[f * W + t0 + t];
        power.data()[t * F + f] = a * a + b * b;
      }
    // Shares storage with erb_feat, so the matrix product needs no copy into the four-dimensional
    // tensor.
    TensorMut bands = TensorMut::borrowed(erb_feat.data(), kt * E, Shape::standard({kt, E}));
    matmul(power.view(), erb_fb_, bands);
    for (std::size_t i = 0; i < kt * E; ++i) {
      // The offset bounds the result from below: zero energy gives -100 / 40 = -2.5 and not minus
      // infinity.
      erb_feat.data()[i] = 10.0f * std::log10(erb_feat.data()[i] + 1e-10f) / 40.0f;
    }
  }
  // Complex features [1, 2, kt, df_bins].
  TensorMut cplx = TensorMut::temporary_uninit(stack, {1, 2, kt, DB});
  for (std::size_t ri = 0; ri < 2; ++ri)
    for (std::size_t t = 0; t < kt; ++t)
      for (std::size_t f = 0; f < DB; ++f) {
        // Swaps the axes from bin-then-frame to frame-then-bin, keeping only the lowest DB bins.
        cplx.data()[(ri * kt + t) * DB + f] = x.data()[(ri * F + f) * W + t0 + t];
      }

  out.e0 = erb_convs_[0].forward(arenas, erb_feat.view());
  out.e1 = erb_convs_[1].forward(arenas, out.e0.view());
  out.e2 = erb_convs_[2].forward(arenas, out.e1.view());
  out.e3 = erb_convs_[3].forward(arenas, out.e2.view());
  out.c0 = spec_in_conv_->forward(arenas, cplx.view());
  TensorMut c1 = spec_conv1_->forward(arenas, out.c0.view());
  // With channels moved last, flattening keeps the C values of a bin together, matching the layout
  // used for e3 below.
  TensorMut c1p = permute_copy(stack, c1.view(), {0, 2, 3, 1});
  c1p.shape_mut().flatten_from(2);
  TensorMut cemb = spec_embed_->forward(arenas, c1p.view());
  relu(cemb);
  TensorMut e3p = permute_copy(stack, out.e3.view(), {0, 2, 3, 1});
  e3p.shape_mut().flatten_from(2);
  // ERB features come first and low-bin features second; the GRU weights depend on this order.
  TensorMut joined = concat_into_temporary(stack, e3p.view(), cemb.view(), -1);
  out.emb = embed_gru_->forward(arenas, joined.view());  // [1, 1, H]
  return out;
}

// The one-frame kernel lets the head run on a single embedding without time padding.
BuildResult<DfnVadHead> DfnVadHead::create(const VadConfig& v, std::size_t emb_hidden,
                                           const VadDecoderParams& vp) {
  if (v.vad_channels == 0 || v.vad_kernel.first != 1 || v.vad_kernel.second == 0) {
    return build_error("VAD head needs channels and a one-frame kernel");
  }
  if (v.vad_extra_convs > vp.convs.size()) return build_error("vad_extra_convs must be 0 to 4");
  DfnVadHead n;
  n.channels_ = v.vad_channels;
  Conv2dNormActConfig vc = dfn_block(1, v.vad_channels, v.vad_kernel, false, 1, false);
  QEL_TRY_BUILD(assign_built(n.conv0_, Conv2dNormAct::create(vc, vp.conv0)));
  vc.in_channels = v.vad_channels;
  for (std::size_t i = 0; i < v.vad_extra_convs; ++i) {
    if (!vp.convs[i]) return build_error("Params should exist");
    QEL_TRY_BUILD(append_built(n.convs_, Conv2dNormAct::create(vc, *vp.convs[i])));
  }
  // The extra blocks use the same kernel and stride, so this check holds for them too. freq_proj_
  // needs exactly emb_hidden values per channel.
  if (n.conv0_->out_freq(emb_hidden) != emb_hidden) {
    return build_error("VAD head kernel must keep the width");
  }
  QEL_TRY_BUILD(assign_built(n.freq_proj_, Linear::create(emb_hidden, 1, vp.freq_proj)));
  QEL_TRY_BUILD(assign_built(n.chan_proj_, Linear::create(v.vad_channels, 1, vp.chan_proj)));
  return n;
}

// Treats the embedding as a one-channel image of height 1, reduces frequency first and channels
// second, and maps the remaining logit to a value between 0 and 1.
float DfnVadHead::forward(ArenaSet& arenas, const Tensor& emb) const {
  Tensor v = emb.view();
  v.shape_mut().unsqueeze(1);  // [1, 1, 1, H]
  TensorMut y = conv0_->forward(arenas, v);
  for (const Conv2dNormAct& conv : convs_) y = conv.forward(arenas, y.view());
  TensorMut fp = freq_proj_->forward(arenas, y.view());  // [1, vc, 1, 1]
  // Reads the one value per channel as a feature vector, in place, because the projection works on
  // the last dimension.
  Tensor chans = Tensor::borrowed(fp.data(), channels_, Shape::standard({1, 1, channels_}));
  TensorMut logit = chan_proj_->forward(arenas, chans);
  QEL_CHECK(logit.shape().numel() > 0, "VAD head output has no element");
  return activate(Activation::Sigmoid, logit.data()[0]);
}

}  // namespace qel::lattix
