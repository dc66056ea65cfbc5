#include "model_runner/runners/dfn_vad_binding.h"

#include <vector>

#include "lattix/custom_layers/dfn_vad/dfn_vad.h"
#include "model_runner/runners/spectrum_window.h"
#include "qelmodel/network.h"

namespace qel::runner {

namespace {

using lattix::DfnVad;
using lattix::Shape;
using lattix::Tensor;

Err<PlanFailure> invalid(std::string message) {
  return Err<PlanFailure>{PlanFailure{FailureKind::ModelInvalid, std::move(message)}};
}

Result<DfnVad, PlanFailure> build(const model::Model& model) {
  const auto* vad = model.network().get_if<model::DfnVadNetwork>();
  if (vad == nullptr) return invalid("not a DfnVad network");
  const model::StftConfig& stft = model.metadata().stft();
  if (stft.fft_size != vad->config.fft_size || stft.hop_size != vad->config.hop_size) {
    return invalid("the network's fft and hop sizes differ from the model's framing");
  }
  if (model.metadata().lookahead_frames() != vad->config.lookahead_frames) {
    // The reported delay counts the model's look-ahead; the network classifies the frame
    // lookahead_frames before the newest.
    return invalid("the model's look-ahead differs from the network's lookahead_frames");
  }
  auto net = DfnVad::create(vad->config, vad->params);
  if (!net.ok()) return invalid(net.error().message);
  return std::move(net.value());
}

ArenaPass zero_pass(DfnVad& net) {
  return [&net](lattix::ArenaSet& arenas) {
    const std::size_t F = net.bins(), W = net.config().window_frames;
    std::vector<float> window(2 * F * W, 0.0f);
    const Tensor w = Tensor::borrowed(window.data(), window.size(), Shape::standard({1, 2, F, W}));
    net.forward(arenas, w);
  };
}

}  // namespace

Result<model::ArenaSizes, PlanFailure> measure_dfn_vad_arenas(const model::Model& model) {
  auto net = build(model);
  if (!net.ok()) return make_err(std::move(net.error()));
  return measure_arenas(zero_pass(net.value()));
}

Result<std::unique_ptr<ModelStorage>, PlanFailure> bind_dfn_vad(const model::Model& model) {
  auto built = build(model);
  if (!built.ok()) return make_err(std::move(built.error()));
  DfnVad net = std::move(built.value());
  auto planned = plan_arenas(model.arena_sizes(), zero_pass(net));
  if (!planned.ok()) return make_err(std::move(planned.error()));
  net.reset();
  const std::size_t len = runner_buffer_length(model.metadata(), model.network());
  return ModelStorage::create(model::NetworkKind::DfnVad, NetworkObject(std::move(net)),
                              std::move(planned.value().arenas), len);
}

VadOutput process_dfn_vad(ModelStorage& storage, std::span<const Complex> spectrum) {
  auto* net = std::get_if<DfnVad>(&storage.network());
  if (net == nullptr) return make_err(FailureKind::Internal);
  const std::size_t F = net->bins(), W = net->config().window_frames;
  const std::span<float> window = storage.runner_buffer();
  if (spectrum.size() != F || window.size() != 2 * F * W) return make_err(FailureKind::Internal);
  shift_into_window(window, W, spectrum);
  lattix::ArenaSet& arenas = storage.arenas();
  try {
    arenas.linear().rewind();
    return net->forward(
        arenas, Tensor::borrowed(window.data(), window.size(), Shape::standard({1, 2, F, W})));
  } catch (...) {
    // Arenas are planned at binding, so this is a broken invariant: the frame fails alone.
    return make_err(FailureKind::Internal);
  }
}

}  // namespace qel::runner
