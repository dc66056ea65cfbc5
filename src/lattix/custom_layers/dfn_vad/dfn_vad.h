// The dedicated detector: the DeepFilterNet encoder and speech-probability head without the
// decoders. One call classifies one frame of a window of spectra.
#pragma once

#include <cstddef>
#include <optional>

#include "lattix/arena.h"
#include "lattix/custom_layers/dfn/dfn_encoder.h"
#include "lattix/custom_layers/dfn_vad/dfn_vad_params.h"
#include "lattix/layers/build.h"

namespace qel::lattix {

class DfnVad {
 public:
  // Checks every record against the configuration; the network borrows the records.
  static BuildResult<DfnVad> create(const DfnVadConfig& config, const DfnVadParams& params);

  // window: [1, 2, F, window_frames] (real/imaginary, oldest frame first) -> probability of
  // speech in frame window_frames - 1 - lookahead_frames.
  float forward(ArenaSet& arenas, const Tensor& window);
  // Zeroes the encoder's GRU state.
  void reset();

  const DfnVadConfig& config() const { return config_; }
  std::size_t bins() const { return encoder_->bins(); }

 private:
  DfnVadConfig config_;
  std::optional<DfnEncoder> encoder_;
  std::optional<DfnVadHead> head_;
};

}  // namespace qel::lattix
