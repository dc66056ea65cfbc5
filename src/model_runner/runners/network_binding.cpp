/*
 * Supplies the ModelInvalid error and the framing test with which the bindings refuse a model.
 */
#include "model_runner/runners/network_binding.h"

namespace qel::runner {

Err<PlanFailure> invalid_model(std::string message) {
  return Err<PlanFailure>{PlanFailure{FailureKind::ModelInvalid, std::move(message)}};
}

Status<PlanFailure> check_framing(const model::Model& model, std::size_t fft_size,
                                  std::size_t hop_size, std::size_t lookahead,
                                  const char* lookahead_name) {
  const model::StftConfig& stft = model.metadata().stft();
  // For a network without its own hop size, build_network passes the model's hop, so only the FFT
  // size can differ here.
  if (stft.fft_size != fft_size || stft.hop_size != hop_size) {
    return invalid_model("the network's fft and hop sizes differ from the model's framing");
  }
  // The match must be exact: a metadata value above the network's is refused just like one below.
  if (model.metadata().lookahead_frames() != lookahead) {
    return invalid_model(std::string("the model's look-ahead differs from the network's ") +
                         lookahead_name);
  }
  return {};
}

}  // namespace qel::runner
