#include "lattix/custom_layers/dfn/deep_filter_net.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "common/failure.h"
#include "lattix/ops/ops.h"

namespace qel::lattix {

BuildResult<DeepFilterNet> DeepFilterNet::create(const DeepFilterNetConfig& c,
                                                 const DeepFilterNetParams& p) {
  if (c.upsample == UpsampleConv::Transposed) {
    return build_error("not implemented: Transposed upsampling convolution not supported yet");
  }
  if (c.vad && !p.vad_decoder) return build_error("Expected VAD decoder params");
  if (c.speaker_fusion && !p.film) return build_error("Expected conditioner params");
  const Activation df_act = c.df_activation.value_or(Activation::Tanh);
  if (df_act != Activation::Tanh && df_act != Activation::Linear) {
    return build_error(std::string("Unsupported activation ") + activation_name(df_act) +
                       " in DfDecoder");
  }
  if (c.df_lookahead >= c.df_order) return build_error("df_lookahead must be below df_order");
  if (c.conv_lookahead > c.df_lookahead) {
    return build_error("conv_lookahead must not exceed df_lookahead");
  }
  const std::size_t F = c.fft_size / 2 + 1;
  const std::size_t C = c.conv_channels, E = c.erb_bands, H = c.emb_hidden, W = c.df_order;
  const bool sep = c.separable;

  DeepFilterNet n;
  n.config_ = c;
  n.bins_ = F;
  n.center_ = W - c.df_lookahead - 1;
  n.df_activation_ = df_act;
  const DfnEncoderConfig ec = encoder_config(c, W, c.conv_lookahead + W - c.df_lookahead);
  QEL_TRY_BUILD(assign_built(n.encoder_, DfnEncoder::create(ec, p.erb_fb, p.encoder)));
  QEL_TRY_BUILD(expect_dims(p.erb_inv_fb, {E, F}, "erb_inv_fb"));
  n.erb_inv_fb_ = p.erb_inv_fb.view();
  const std::size_t emb_in = C * E / 4;
  SqueezedGruConfig sg;
  sg.hidden_size = H;
  sg.groups = c.linear_groups;

  // ERB decoder.
  const ErbDecoderParams& dp = p.erb_decoder;
  sg.input_size = H;
  sg.num_layers = c.erb_gru_layers;
  sg.output = emb_in;
  QEL_TRY_BUILD(assign_built(n.erb_gru_, SqueezedGru::create(sg, dp.gru)));
  for (const Conv2dNormActParams* sp : {&dp.skip3, &dp.skip2, &dp.skip1, &dp.skip0}) {
    QEL_TRY_BUILD(
        append_built(n.skips_, Conv2dNormAct::create(dfn_block(C, C, {1, 1}, sep, 1, true), *sp)));
  }
  QEL_TRY_BUILD(assign_built(
      n.up3_, Conv2dNormAct::create(dfn_block(C, C, c.conv_kernel, sep, 1, true), dp.up3)));
  QEL_TRY_BUILD(assign_built(n.up2_, Conv2dNormActPixelShuffle::create(
                                         dfn_block(C, C, c.conv_kernel, sep, 1, true), 2, dp.up2)));
  QEL_TRY_BUILD(assign_built(n.up1_, Conv2dNormActPixelShuffle::create(
                                         dfn_block(C, C, c.conv_kernel, sep, 1, true), 2, dp.up1)));
  Conv2dNormActConfig mc = dfn_block(C, 1, c.conv_kernel, sep, 1, true);
  mc.activation = c.mask_activation.value_or(Activation::Sigmoid);
  QEL_TRY_BUILD(assign_built(n.mask_out_, Conv2dNormAct::create(mc, dp.mask_out)));

  // Deep-filter decoder.
  const DfDecoderParams& fp = p.df_decoder;
  sg.num_layers = c.df_gru_layers;
  sg.output.reset();
  QEL_TRY_BUILD(assign_built(n.df_gru_, SqueezedGru::create(sg, fp.gru)));
  QEL_TRY_BUILD(
      assign_built(n.coef_conv_,
                   Conv2dNormAct::create(dfn_block(C, 2 * W, {1, 1}, sep, 1, true), fp.coef_conv)));
  QEL_TRY_BUILD(assign_built(
      n.coef_out_, GroupedLinear::create(H, c.df_bins * 2 * W, c.linear_groups, fp.coef_out)));

  // Speech-probability head on the encoder embedding.
  if (c.vad) {
    QEL_TRY_BUILD(assign_built(n.vad_, DfnVadHead::create(*c.vad, H, *p.vad_decoder)));
  }
  if (c.speaker_fusion) {
    const SpeakerFusionConfig& s = *c.speaker_fusion;
    if (s.feature_size != H) return build_error("speaker fusion feature size must be emb_hidden");
    QEL_TRY_BUILD(assign_built(
        n.film_, FilmFusion::create(s.feature_size, s.speaker_size, s.hidden_size, *p.film)));
  }
  return n;
}

void DeepFilterNet::reset() {
  encoder_->reset();
  erb_gru_->reset();
  df_gru_->reset();
}

DeepFilterNet::Output DeepFilterNet::forward(ArenaSet& arenas, const Tensor& window,
                                             const Tensor* speaker) {
  const DeepFilterNetConfig& c = config_;
  const std::size_t F = bins_, W = c.df_order, E = c.erb_bands, C = c.conv_channels;
  const std::size_t DB = c.df_bins;
  StackArena& stack = arenas.stack();

  // 1-5. Scaled window, features and encoder.
  DfnEncoder::Output enc = encoder_->forward(arenas, window);
  const TensorMut& x = enc.window;
  TensorMut emb = std::move(enc.emb);

  // 6. Speech probability on the unconditioned embedding.
  std::optional<float> vad;
  if (vad_) vad = vad_->forward(arenas, emb.view());

  // 7. Speaker conditioning.
  if (film_ && speaker != nullptr) emb = film_->apply(arenas, emb.view(), *speaker);

  // 8. ERB decoder -> mask [1, 1, 1, E].
  TensorMut mask;
  {
    TensorMut g = erb_gru_->forward(arenas, emb.view());  // [1, 1, C * w3]
    g.shape_mut() = Shape::standard({1, 1, encoder_->w3(), C});
    TensorMut gp = permute_copy(stack, g.view(), {0, 3, 1, 2});  // [1, C, 1, w3]
    TensorMut d = skips_[0].forward(arenas, enc.e3.view());
    add(d, gp.view());
    d = up3_->forward(arenas, d.view());
    TensorMut s2 = skips_[1].forward(arenas, enc.e2.view());
    add(s2, d.view());
    d = up2_->forward(arenas, s2.view());
    TensorMut s1 = skips_[2].forward(arenas, enc.e1.view());
    add(s1, d.view());
    d = up1_->forward(arenas, s1.view());
    TensorMut s0 = skips_[3].forward(arenas, enc.e0.view());
    add(s0, d.view());
    mask = mask_out_->forward(arenas, s0.view());
  }

  // 9. Deep-filter coefficients [1, 2, df_bins, W].
  TensorMut coefs = TensorMut::temporary_uninit(stack, {1, 2, DB, W});
  {
    TensorMut h = df_gru_->forward(arenas, emb.view());
    TensorMut q = coef_conv_->forward(arenas, enc.c0.view());  // [1, 2W, 1, DB]
    TensorMut r = coef_out_->forward(arenas, h.view());        // [1, 1, DB * 2W]
    apply_activation(r, df_activation_);
    // r[f][2k + ri] + q[2k + ri][f] -> coefs[ri][f][k].
    for (std::size_t f = 0; f < DB; ++f)
      for (std::size_t k = 0; k < W; ++k)
        for (std::size_t ri = 0; ri < 2; ++ri) {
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
      for (std::size_t f = DB; f < F; ++f) out[f] = x.data()[(ri * F + f) * W + center_];
    }
  }
  coefs = TensorMut();

  // 13-14. ERB gains on every bin, then undo the scaling.
  {
    TensorMut m = TensorMut::temporary_uninit(stack, {1, E});
    for (std::size_t i = 0; i < E; ++i) m.data()[i] = std::max(mask.data()[i], 1e-4f);
    TensorMut gains = TensorMut::temporary_uninit(stack, {1, F});
    matmul(m.view(), erb_inv_fb_, gains);
    const float wnorm = encoder_->wnorm();
    for (std::size_t ri = 0; ri < 2; ++ri) {
      float* out = spectrum.data() + ri * F;
      for (std::size_t f = 0; f < F; ++f) out[f] = out[f] * gains.data()[f] / wnorm;
    }
  }
  return Output{std::move(spectrum), vad};
}

}  // namespace qel::lattix
