/*
 * Builds the encoder blocks from a constant table and chains them, each block reading the output
 * of the one before.
 */
#include "lattix/custom_layers/titanet/conv_asr_encoder.h"

#include "common/failure.h"

namespace qel::lattix {

// Each row's output channels must equal the next row's input channels. The first input and last
// output also size the mel features and the pooling layer.
const std::array<JasperBlockConfig, 5>& ConvAsrEncoder::table() {
  static const std::array<JasperBlockConfig, 5> kTable{{
      {80, 1024, 1, 3, 1, 8, false},
      {1024, 1024, 3, 7, 1, 8, true},
      {1024, 1024, 3, 11, 1, 8, true},
      {1024, 1024, 3, 15, 1, 8, true},
      {1024, 3072, 1, 1, 1, 8, false},
  }};
  return kTable;
}

BuildResult<ConvAsrEncoder> ConvAsrEncoder::create(const ConvAsrEncoderParams& params) {
  ConvAsrEncoder e;
  for (std::size_t i = 0; i < table().size(); ++i) {
    if (!params.blocks[i]) return build_error("Params should exist");
    QEL_TRY_BUILD(append_built(e.blocks_, JasperBlock::create(table()[i], *params.blocks[i])));
  }
  return e;
}

TensorMut ConvAsrEncoder::forward(ArenaSet& arenas, const Tensor& x) const {
  QEL_CHECK(blocks_.size() == table().size(), "Block should exist");
  TensorMut y;
  for (const JasperBlock& b : blocks_) {
    // The input is read only by the first block. The previous output stays alive until the call
    // has returned its replacement.
    y = b.forward(arenas, y.data() != nullptr ? y.view() : x.view());
  }
  return y;
}

}  // namespace qel::lattix
