/*
 * Runs a chain of depthwise and pointwise convolution pairs, gates the channels of the result,
 * adds a projection of the block's input if configured, and clips at zero. Creation picks paddings
 * that preserve the frame count, which the element-by-element residual sum depends on. Batch norms
 * are not run as separate steps but handed to the convolutions as scale and shift.
 */
#include "lattix/custom_layers/titanet/jasper_block.h"

#include <algorithm>

#include "common/failure.h"

namespace qel::lattix {

namespace {

constexpr float kNormEps = 0.001f;

}  // namespace

BuildResult<JasperBlock> JasperBlock::create(const JasperBlockConfig& c,
                                             const JasperBlockParams& p) {
  // The kernel must be odd for the symmetric padding below to keep the length, and the sub-block
  // count must fit the parameter slots.
  if (c.sub_blocks == 0 || c.sub_blocks > p.conv_blocks.size() || c.kernel % 2 == 0) {
    return build_error("JasperBlock needs one to three sub-blocks of odd kernel");
  }
  JasperBlock b;
  for (std::size_t j = 0; j < c.sub_blocks; ++j) {
    if (!p.conv_blocks[j]) return build_error("Params should exist");
    const JasperConvBlockParams& s = *p.conv_blocks[j];
    // Only the first sub-block sees the block's input width; its pointwise convolution changes it
    // to the output width for the rest.
    const std::size_t ch = j == 0 ? c.in_channels : c.out_channels;
    Conv1dConfig dw;
    dw.in_channels = ch;
    dw.out_channels = ch;
    dw.k = c.kernel;
    dw.d = c.dilation;
    // Keeps the length at unit stride: kernel 7 with dilation 1 pads 3 on each side, and the
    // convolution takes those 6 frames away again.
    dw.p = (c.kernel - 1) * c.dilation / 2;
    // One group per channel means this step mixes frames only; the pointwise convolution after it
    // mixes channels.
    dw.groups = ch;
    auto depthwise = Conv1d::create(dw, s.depthwise);
    if (!depthwise.ok()) return make_err(std::move(depthwise.error()));
    Conv1dConfig pw;
    pw.in_channels = ch;
    pw.out_channels = c.out_channels;
    auto pointwise = Conv1d::create(pw, s.pointwise);
    if (!pointwise.ok()) return make_err(std::move(pointwise.error()));
    auto norm = BatchNorm::create(c.out_channels, s.norm, kNormEps);
    if (!norm.ok()) return make_err(std::move(norm.error()));
    b.sub_blocks_.push_back(SubBlock{std::move(depthwise.value()), std::move(pointwise.value()),
                                     std::move(norm.value())});
  }
  QEL_TRY_BUILD(assign_built(
      b.se_, SqueezeExcite::create(c.out_channels, c.se_reduction, p.se_first, p.se_second)));
  if (c.residual) {
    if (!p.residual) return build_error("JasperBlock residual params should exist");
    Conv1dConfig rc;
    rc.in_channels = c.in_channels;
    rc.out_channels = c.out_channels;
    QEL_TRY_BUILD(assign_built(b.residual_conv_, Conv1d::create(rc, p.residual->conv)));
    QEL_TRY_BUILD(assign_built(b.residual_norm_,
                               BatchNorm::create(c.out_channels, p.residual->norm, kNormEps)));
  }
  return b;
}

TensorMut JasperBlock::forward(ArenaSet& arenas, const Tensor& x) const {
  TensorMut y;
  for (std::size_t j = 0; j < sub_blocks_.size(); ++j) {
    const SubBlock& s = sub_blocks_[j];
    const bool last = j + 1 == sub_blocks_.size();
    TensorMut d = s.depthwise.forward(arenas, y.data() != nullptr ? y.view() : x.view());
    // The batch norm (and the ReLU between sub-blocks) folded into the pointwise rows.
    ConvEpilogue ep{s.norm.scale(), s.norm.shift(), std::nullopt};
    // The last sub-block stays linear, because its ReLU must wait until the gating and the
    // residual sum are done.
    if (!last) ep.activation = Activation::ReLU;
    y = s.pointwise.forward(arenas, d.view(), ep);
  }
  // Gating comes before the residual is added, so the gates scale only the main branch.
  se_->forward_inplace(arenas, y);
  float* out = y.data();
  const std::size_t n = y.len();
  // The branch starts from the block's original input x, and its sum with the main branch is
  // clipped in the same loop.
  if (residual_conv_) {
    const TensorMut r = residual_conv_->forward(
        arenas, x, {residual_norm_->scale(), residual_norm_->shift(), std::nullopt});
    QEL_CHECK(r.len() == n, "Residual input should exist");
    const float* rp = r.data();
    for (std::size_t i = 0; i < n; ++i) out[i] = std::max(out[i] + rp[i], 0.0f);
    return y;
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = std::max(out[i], 0.0f);
  return y;
}

}  // namespace qel::lattix
