/*
 * Chains the encoder and the head, so that a window becomes an embedding and then a probability;
 * the GRU state sits in the encoder, hence windows must come in stream order.
 */
#include "lattix/custom_layers/dfn_vad/dfn_vad.h"

namespace qel::lattix {

BuildResult<DfnVad> DfnVad::create(const DfnVadConfig& c, const DfnVadParams& p) {
  const std::size_t W = c.window_frames;
  if (W == 0 || c.lookahead_frames >= W) {
    return build_error("lookahead_frames must be below window_frames");
  }
  if (c.conv_lookahead > c.lookahead_frames) {
    return build_error("conv_lookahead must not exceed lookahead_frames");
  }
  DfnVad n;
  n.config_ = c;
  // The encoder input ends conv_lookahead frames after the classified one. With W = 10,
  // lookahead_frames = 3 and conv_lookahead = 2 it ends before 9, so frame 8 is the newest read
  // and frame 6 is classified. The checks above keep this end within W.
  const DfnEncoderConfig ec = encoder_config(c, W, c.conv_lookahead + W - c.lookahead_frames);
  QEL_TRY_BUILD(assign_built(n.encoder_, DfnEncoder::create(ec, p.erb_fb, p.encoder)));
  QEL_TRY_BUILD(assign_built(n.head_, DfnVadHead::create(c.vad, c.emb_hidden, p.vad_decoder)));
  return n;
}

void DfnVad::reset() { encoder_->reset(); }

float DfnVad::forward(ArenaSet& arenas, const Tensor& window) {
  DfnEncoder::Output enc = encoder_->forward(arenas, window);
  return head_->forward(arenas, enc.emb.view());
}

}  // namespace qel::lattix
