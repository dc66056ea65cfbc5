/*
 * Checks a configuration against its weight records, wires up the layers, then runs them to turn a
 * window of W complex spectra into one enhanced spectrum. The window is scaled once and feeds two
 * feature paths, log band energies and raw low-bin values, which the encoder joins into an
 * embedding of width H. From that embedding one decoder derives band gains and the other derives W
 * complex taps per low bin; the taps are applied first, the gains second. Three GRUs carry state
 * between forward calls, so frames must arrive in order. forward and reset dereference optional
 * layers, so they need a network returned by create.
 */
#include "lattix/custom_layers/dfn/deep_filter_net.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "common/failure.h"
#include "lattix/ops/ops.h"

namespace qel::lattix {

namespace {

// Settings shared by nearly all convolutions here: ReLU, normalization and frequency padding.
// Lookahead and dilation keep their defaults. With pad_time false, a kernel as long as its input
// reduces that input to a single frame.
Conv2dNormActConfig block(std::size_t in, std::size_t out, SizePair kernel, bool separable,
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

std::string size_text(std::size_t v) { return std::to_string(v); }

}  // namespace

BuildResult<DeepFilterNet> DeepFilterNet::create(const DeepFilterNetConfig& c,
                                                 const DeepFilterNetParams& p) {
  if (c.upsample == UpsampleConv::Transposed) {
    return build_error("not implemented: Transposed upsampling convolution not supported yet");
  }
  // These two checks let the later code dereference *p.vad_decoder and *p.film without testing
  // them again.
  if (c.vad && !p.vad_decoder) return build_error("Expected VAD decoder params");
  if (c.speaker_fusion && !p.film) return build_error("Expected conditioner params");
  const Activation df_act = c.df_activation.value_or(Activation::Tanh);
  if (df_act != Activation::Tanh && df_act != Activation::Linear) {
    return build_error(std::string("Unsupported activation ") + activation_name(df_act) +
                       " in DfDecoder");
  }
  if (c.fft_size < 2 || c.hop_size == 0 || c.df_order == 0 || c.erb_bands == 0 ||
      c.conv_channels == 0 || c.emb_hidden == 0) {
    return build_error("DeepFilterNet sizes must be non-zero");
  }
  const std::size_t F = c.fft_size / 2 + 1;
  const std::size_t C = c.conv_channels, E = c.erb_bands, H = c.emb_hidden, W = c.df_order;
  const std::size_t kt = c.input_kernel.first;
  if (c.df_bins == 0 || c.df_bins > F) return build_error("df_bins must be 1 to the bin count");
  // Keeps center_ from wrapping below zero, since it is computed as W - df_lookahead - 1 in
  // unsigned arithmetic.
  if (c.df_lookahead >= W) return build_error("df_lookahead must be below df_order");
  // Keeps enc_end within the window: with W = 5 and df_lookahead = 2, a conv_lookahead of 3 would
  // give 3 + 5 - 2 = 6, one frame too many.
  if (c.conv_lookahead > c.df_lookahead) {
    return build_error("conv_lookahead must not exceed df_lookahead");
  }
  // One past the last frame the encoder reads. With W = 5, df_lookahead = 2 and conv_lookahead = 1
  // this is 4, while the enhanced frame has index 2, so the encoder sees one frame beyond it.
  const std::size_t enc_end = c.conv_lookahead + W - c.df_lookahead;
  if (kt == 0 || enc_end < kt) return build_error("input_kernel spans more frames than the window");
  // The ERB path halves its width twice and the decoder doubles it twice, while the low-bin path
  // halves once; sizes that do not divide evenly would not line up again.
  if (E % 4 != 0 || c.df_bins % 2 != 0) {
    return build_error("erb_bands must divide by 4 and df_bins by 2");
  }

  DeepFilterNet n;
  n.config_ = c;
  n.bins_ = F;
  // forward multiplies the window by this factor and divides the result by it at the end, so it
  // must not be zero. An fft_size of 960 with a hop_size of 480 gives 960 / 921600, about 0.00104.
  n.wnorm_ = 2.0f * static_cast<float>(c.hop_size) /
             (static_cast<float>(c.fft_size) * static_cast<float>(c.fft_size));
  n.center_ = W - c.df_lookahead - 1;
  n.enc_end_ = enc_end;
  n.df_activation_ = df_act;
  QEL_TRY_BUILD(expect_dims(p.erb_fb, {F, E}, "erb_fb"));
  QEL_TRY_BUILD(expect_dims(p.erb_inv_fb, {E, F}, "erb_inv_fb"));
  n.erb_fb_ = p.erb_fb.view();
  n.erb_inv_fb_ = p.erb_inv_fb.view();

  // Encoder.
  const EncoderParams& ep = p.encoder;
  const bool sep = c.separable;
  // The order of the four appends matters because forward addresses the blocks by index, 0 to 3,
  // and keeps each output for the matching skip connection.
  QEL_TRY_BUILD(
      append(n.erb_convs_,
             Conv2dNormAct::create(block(1, C, c.input_kernel, sep, 1, false), ep.erb_in_conv)));
  QEL_TRY_BUILD(append(
      n.erb_convs_, Conv2dNormAct::create(block(C, C, c.conv_kernel, sep, 2, true), ep.erb_conv1)));
  QEL_TRY_BUILD(append(
      n.erb_convs_, Conv2dNormAct::create(block(C, C, c.conv_kernel, sep, 2, true), ep.erb_conv2)));
  QEL_TRY_BUILD(append(
      n.erb_convs_, Conv2dNormAct::create(block(C, C, c.conv_kernel, sep, 1, true), ep.erb_conv3)));
  QEL_TRY_BUILD(
      assign(n.spec_in_conv_,
             Conv2dNormAct::create(block(2, C, c.input_kernel, sep, 1, false), ep.spec_in_conv)));
  QEL_TRY_BUILD(
      assign(n.spec_conv1_,
             Conv2dNormAct::create(block(C, C, c.conv_kernel, sep, 2, true), ep.spec_conv1)));
  // The frequency widths the blocks produce must be the ones the projections were trained for.
  std::size_t w = E;
  std::array<std::size_t, 4> widths{};
  // Each width is the input of the next block. For E = 32 the accepted sequence is 32, 16, 8, 8,
  // and 96 low bins must go to 96 and then 48.
  for (std::size_t i = 0; i < 4; ++i) widths[i] = w = n.erb_convs_[i].out_freq(w);
  n.w3_ = widths[3];
  const std::size_t wc0 = n.spec_in_conv_->out_freq(c.df_bins);
  const std::size_t wc1 = n.spec_conv1_->out_freq(wc0);
  // The element-wise skip additions in forward rely on these widths as well.
  if (widths[0] != E || widths[1] != E / 2 || widths[2] != E / 4 || widths[3] != E / 4 ||
      wc0 != c.df_bins || wc1 != c.df_bins / 2) {
    return build_error("DeepFilterNet kernels do not give the expected frequency widths (erb " +
                       size_text(E) + " -> " + size_text(widths[3]) + ", df " +
                       size_text(c.df_bins) + " -> " + size_text(wc1) + ")");
  }
  // Both halves of the encoder GRU input get this width. C = 64 and E = 32 give 512 for the
  // flattened ERB features and 512 for the projected low-bin features, 1024 once joined.
  const std::size_t emb_in = C * E / 4;
  QEL_TRY_BUILD(assign(n.spec_embed_, GroupedLinear::create(C * c.df_bins / 2, emb_in,
                                                            c.linear_groups, ep.spec_embed)));
  // This one config is reused for all three GRUs, with only the differing fields changed. No
  // output projection is set here, so the embedding leaves at width H, which both decoders take as
  // input.
  SqueezedGruConfig sg;
  sg.input_size = 2 * emb_in;
  sg.hidden_size = H;
  sg.num_layers = c.enc_gru_layers;
  sg.groups = c.linear_groups;
  QEL_TRY_BUILD(assign(n.embed_gru_, SqueezedGru::create(sg, ep.embed_gru)));

  // ERB decoder.
  const ErbDecoderParams& dp = p.erb_decoder;
  sg.input_size = H;
  sg.num_layers = c.erb_gru_layers;
  // Brings the GRU output back to C * E / 4 values, so that forward can unfold it into C channels
  // of w3_ bands.
  sg.output = emb_in;
  QEL_TRY_BUILD(assign(n.erb_gru_, SqueezedGru::create(sg, dp.gru)));
  // Stored deepest first: index 0 is applied to e3 and index 3 to e0.
  for (const Conv2dNormActParams* sp : {&dp.skip3, &dp.skip2, &dp.skip1, &dp.skip0}) {
    QEL_TRY_BUILD(append(n.skips_, Conv2dNormAct::create(block(C, C, {1, 1}, sep, 1, true), *sp)));
  }
  QEL_TRY_BUILD(
      assign(n.up3_, Conv2dNormAct::create(block(C, C, c.conv_kernel, sep, 1, true), dp.up3)));
  // Each pixel-shuffle block doubles the frequency width, first E / 4 to E / 2 and then E / 2 to
  // E, to match e1 and e0.
  QEL_TRY_BUILD(assign(n.up2_, Conv2dNormActPixelShuffle::create(
                                   block(C, C, c.conv_kernel, sep, 1, true), 2, dp.up2)));
  QEL_TRY_BUILD(assign(n.up1_, Conv2dNormActPixelShuffle::create(
                                   block(C, C, c.conv_kernel, sep, 1, true), 2, dp.up1)));
  Conv2dNormActConfig mc = block(C, 1, c.conv_kernel, sep, 1, true);
  mc.activation = c.mask_activation.value_or(Activation::Sigmoid);
  QEL_TRY_BUILD(assign(n.mask_out_, Conv2dNormAct::create(mc, dp.mask_out)));

  // Deep-filter decoder.
  const DfDecoderParams& fp = p.df_decoder;
  sg.num_layers = c.df_gru_layers;
  // The projection set for the ERB decoder must be cleared, because coef_out_ takes H features and
  // not C * E / 4.
  sg.output.reset();
  QEL_TRY_BUILD(assign(n.df_gru_, SqueezedGru::create(sg, fp.gru)));
  // Two channels per tap, real and imaginary, computed straight from the first low-bin feature
  // map.
  QEL_TRY_BUILD(assign(n.coef_conv_,
                       Conv2dNormAct::create(block(C, 2 * W, {1, 1}, sep, 1, true), fp.coef_conv)));
  QEL_TRY_BUILD(assign(n.coef_out_,
                       GroupedLinear::create(H, c.df_bins * 2 * W, c.linear_groups, fp.coef_out)));

  // Speech-probability head on the encoder embedding.
  if (c.vad) {
    const VadConfig& v = *c.vad;
    const VadDecoderParams& vp = *p.vad_decoder;
    if (v.vad_channels == 0 || v.vad_kernel.first != 1 || v.vad_kernel.second == 0) {
      return build_error("VAD head needs channels and a one-frame kernel");
    }
    if (v.vad_extra_convs > vp.convs.size()) return build_error("vad_extra_convs must be 0 to 4");
    Conv2dNormActConfig vc = block(1, v.vad_channels, v.vad_kernel, false, 1, false);
    vc.lookahead = v.vad_lookahead;
    QEL_TRY_BUILD(assign(n.vad_conv0_, Conv2dNormAct::create(vc, vp.conv0)));
    vc.in_channels = v.vad_channels;
    for (std::size_t i = 0; i < v.vad_extra_convs; ++i) {
      if (!vp.convs[i]) return build_error("Params should exist");
      QEL_TRY_BUILD(append(n.vad_convs_, Conv2dNormAct::create(vc, *vp.convs[i])));
    }
    // Testing the first block also covers the extra ones, which share its kernel and stride. The
    // frequency projection consumes exactly H values per channel.
    if (n.vad_conv0_->out_freq(H) != H) return build_error("VAD head kernel must keep the width");
    QEL_TRY_BUILD(assign(n.vad_freq_proj_, Linear::create(H, 1, vp.freq_proj)));
    QEL_TRY_BUILD(assign(n.vad_chan_proj_, Linear::create(v.vad_channels, 1, vp.chan_proj)));
  }
  if (c.speaker_fusion) {
    const SpeakerFusionConfig& s = *c.speaker_fusion;
    // The fusion modulates the embedding itself, whose last dimension is H.
    if (s.feature_size != H) return build_error("speaker fusion feature size must be emb_hidden");
    QEL_TRY_BUILD(assign(
        n.film_, FilmFusion::create(s.feature_size, s.speaker_size, s.hidden_size, *p.film)));
  }
  return n;
}

// Call this between unrelated streams; otherwise the first frames of the new one are processed
// with state left by the old one.
void DeepFilterNet::reset() {
  embed_gru_->reset();
  erb_gru_->reset();
  df_gru_->reset();
}

// Advances every GRU by one step, so calling it twice for the same frame changes later results.
// Most intermediates live in the stack arena and are scoped so that they are released early.
DeepFilterNet::Output DeepFilterNet::forward(ArenaSet& arenas, const Tensor& window,
                                             const Tensor* speaker) {
  const DeepFilterNetConfig& c = config_;
  const std::size_t F = bins_, W = c.df_order, E = c.erb_bands, C = c.conv_channels;
  const std::size_t kt = c.input_kernel.first, DB = c.df_bins;
  StackArena& stack = arenas.stack();
  QEL_CHECK(window.shape().ndim == 4 && window.shape().dims[1] == 2 &&
                window.shape().dims[2] == F && window.shape().dims[3] == W,
            "DeepFilterNet window must be [1, 2, F, df_order]");

  // 1. The scaled window, [1, 2, F, W].
  TensorMut x = TensorMut::temporary_uninit(stack, {1, 2, F, W});
  // Scaling is done on a copy, which leaves the caller's window unchanged.
  copy_from_tensor(x, window);
  for (std::size_t i = 0; i < 2 * F * W; ++i) x.data()[i] *= wnorm_;
  const float* re = x.data();
  const float* im = x.data() + F * W;
  // Cannot wrap, since create rejects enc_end < kt. With enc_end = 4 and kt = 3 the encoder reads
  // frames 1 to 3.
  const std::size_t t0 = enc_end_ - kt;

  // 3. ERB features [1, 1, kt, E].
  TensorMut erb_feat = TensorMut::temporary_uninit(stack, {1, 1, kt, E});
  {
    TensorMut power = TensorMut::temporary_uninit(stack, {kt, F});
    for (std::size_t t = 0; t < kt; ++t)
      for (std::size_t f = 0; f < F; ++f) {
        // The window stores time as its innermost dimension; the power matrix is written with one
        // row per frame so that it can be multiplied by the [F, E] filterbank.
        const float a = re[f * W + t0 + t], b = im[f * W + t0 + t];
        power.data()[t * F + f] = a * a + b * b;
      }
    // A two-dimensional view of the feature storage, so the product lands directly in erb_feat.
    TensorMut bands = TensorMut::borrowed(erb_feat.data(), kt * E, Shape::standard({kt, E}));
    matmul(power.view(), erb_fb_, bands);
    for (std::size_t i = 0; i < kt * E; ++i) {
      // The small offset keeps the logarithm finite: a silent band gives 10 * -10 / 40 = -2.5, and
      // a band energy of 1 gives about 0.
      erb_feat.data()[i] = 10.0f * std::log10(erb_feat.data()[i] + 1e-10f) / 40.0f;
    }
  }
  // 4. Complex features [1, 2, kt, df_bins].
  TensorMut cplx = TensorMut::temporary_uninit(stack, {1, 2, kt, DB});
  for (std::size_t ri = 0; ri < 2; ++ri)
    for (std::size_t t = 0; t < kt; ++t)
      for (std::size_t f = 0; f < DB; ++f) {
        cplx.data()[(ri * kt + t) * DB + f] = x.data()[(ri * F + f) * W + t0 + t];
      }

  // 5. Encoder.
  TensorMut e0 = erb_convs_[0].forward(arenas, erb_feat.view());
  TensorMut e1 = erb_convs_[1].forward(arenas, e0.view());
  TensorMut e2 = erb_convs_[2].forward(arenas, e1.view());
  TensorMut e3 = erb_convs_[3].forward(arenas, e2.view());
  TensorMut c0 = spec_in_conv_->forward(arenas, cplx.view());
  TensorMut emb;
  {
    TensorMut c1 = spec_conv1_->forward(arenas, c0.view());
    // Puts channels last, so flattening yields the C values of one bin next to each other. The ERB
    // features are flattened the same way, and the ERB decoder unfolds its input in that same
    // order.
    TensorMut c1p = permute_copy(stack, c1.view(), {0, 2, 3, 1});
    c1p.shape_mut().flatten_from(2);
    TensorMut cemb = spec_embed_->forward(arenas, c1p.view());
    relu(cemb);
    TensorMut e3p = permute_copy(stack, e3.view(), {0, 2, 3, 1});
    e3p.shape_mut().flatten_from(2);
    TensorMut joined = concat_into_temporary(stack, e3p.view(), cemb.view(), -1);
    emb = embed_gru_->forward(arenas, joined.view());  // [1, 1, H]
  }

  // 6. Speech probability on the unconditioned embedding.
  std::optional<float> vad;
  // Runs before the speaker step replaces emb, so the probability does not depend on the speaker.
  if (vad_conv0_) {
    Tensor v = emb.view();
    v.shape_mut().unsqueeze(1);  // [1, 1, 1, H]
    TensorMut y = vad_conv0_->forward(arenas, v);
    for (const Conv2dNormAct& conv : vad_convs_) y = conv.forward(arenas, y.view());
    TensorMut fp = vad_freq_proj_->forward(arenas, y.view());  // [1, vc, 1, 1]
    const std::size_t vc = c.vad->vad_channels;
    // Views the single value left in each channel as one feature vector, so that the last
    // projection can combine the channels.
    Tensor chans = Tensor::borrowed(fp.data(), vc, Shape::standard({1, 1, vc}));
    TensorMut logit = vad_chan_proj_->forward(arenas, chans);
    vad = activate(Activation::Sigmoid, logit.data()[0]);
  }

  // 7. Speaker conditioning.
  if (film_ && speaker != nullptr) emb = film_->apply(arenas, emb.view(), *speaker);

  // 8. ERB decoder -> mask [1, 1, 1, E].
  TensorMut mask;
  {
    TensorMut g = erb_gru_->forward(arenas, emb.view());  // [1, 1, C * w3]
    g.shape_mut() = Shape::standard({1, 1, w3_, C});
    TensorMut gp = permute_copy(stack, g.view(), {0, 3, 1, 2});  // [1, C, 1, w3]
    // Each decoder stage adds the previous result into a convolved encoder output in place, then
    // passes the sum to the next block.
    TensorMut d = skips_[0].forward(arenas, e3.view());
    add(d, gp.view());
    d = up3_->forward(arenas, d.view());
    TensorMut s2 = skips_[1].forward(arenas, e2.view());
    add(s2, d.view());
    d = up2_->forward(arenas, s2.view());
    TensorMut s1 = skips_[2].forward(arenas, e1.view());
    add(s1, d.view());
    d = up1_->forward(arenas, s1.view());
    TensorMut s0 = skips_[3].forward(arenas, e0.view());
    add(s0, d.view());
    mask = mask_out_->forward(arenas, s0.view());
  }

  // 9. Deep-filter coefficients [1, 2, df_bins, W].
  TensorMut coefs = TensorMut::temporary_uninit(stack, {1, 2, DB, W});
  {
    TensorMut h = df_gru_->forward(arenas, emb.view());
    TensorMut q = coef_conv_->forward(arenas, c0.view());  // [1, 2W, 1, DB]
    TensorMut r = coef_out_->forward(arenas, h.view());    // [1, 1, DB * 2W]
    // Only the recurrent branch goes through the activation; the convolution branch is added
    // afterwards, so even with Tanh a coefficient may lie outside -1 to 1.
    apply_activation(r, df_activation_);
    // r[f][2k + ri] + q[2k + ri][f] -> coefs[ri][f][k].
    for (std::size_t f = 0; f < DB; ++f)
      for (std::size_t k = 0; k < W; ++k)
        for (std::size_t ri = 0; ri < 2; ++ri) {
          // Real and imaginary parts are interleaved per tap: the imaginary part of tap 2 is j =
          // 5.
          const std::size_t j = 2 * k + ri;
          coefs.data()[(ri * DB + f) * W + k] = r.data()[f * 2 * W + j] + q.data()[j * DB + f];
        }
  }

  // 10-12. Deep filter over the low bins, frame c above them.
  TensorMut spectrum = TensorMut::heap_uninit(arenas.heap(), {1, 2, F, 1});
  {
    Tensor low = x.slice({{0, 1}, {0, 2}, {0, static_cast<std::int64_t>(DB)}, {0, kToEnd}});
    TensorMut y_low = complex_spectrogram_filter(arenas, low, coefs.view());
    for (std::size_t ri = 0; ri < 2; ++ri) {
      float* out = spectrum.data() + ri * F;
      std::memcpy(out, y_low.data() + ri * DB, DB * sizeof(float));
      // Bins from DB upward skip the filter and take the frame at center_, the one the taps are
      // aligned to; for W = 5 and df_lookahead = 2 that is index 2.
      for (std::size_t f = DB; f < F; ++f) out[f] = x.data()[(ri * F + f) * W + center_];
    }
  }
  coefs = TensorMut();

  // 13-14. ERB gains on every bin, then undo the scaling.
  {
    TensorMut m = TensorMut::temporary_uninit(stack, {1, E});
    // Floors each band gain at 1e-4, so a mask value of 0 still leaves a small gain before the
    // bands are spread over the F bins.
    for (std::size_t i = 0; i < E; ++i) m.data()[i] = std::max(mask.data()[i], 1e-4f);
    TensorMut gains = TensorMut::temporary_uninit(stack, {1, F});
    matmul(m.view(), erb_inv_fb_, gains);
    for (std::size_t ri = 0; ri < 2; ++ri) {
      float* out = spectrum.data() + ri * F;
      // The same real gain multiplies both parts, which changes the magnitude of a bin but not its
      // phase. Dividing by wnorm_ works for filtered and copied bins alike, as both are linear in
      // the scaled window.
      for (std::size_t f = 0; f < F; ++f) out[f] = out[f] * gains.data()[f] / wnorm_;
    }
  }
  return Output{std::move(spectrum), vad};
}

}  // namespace qel::lattix
