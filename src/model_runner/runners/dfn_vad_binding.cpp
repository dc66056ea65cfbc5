/*
 * Turns a model's DfnVad record into a network with planned arenas, then runs single spectra
 * through it. Measuring and binding share one builder and one silent pass, so the sizes given to
 * tools come from the same pass that binding plans with. The frame path takes its window and
 * arenas from the storage made at binding.
 */
#include "model_runner/runners/dfn_vad_binding.h"

#include <vector>

#include "lattix/custom_layers/dfn_vad/dfn_vad.h"
#include "model_runner/runners/network_binding.h"
#include "model_runner/runners/spectrum_window.h"
#include "qelmodel/network.h"

namespace qel::runner {

namespace {

using lattix::DfnVad;
using lattix::Shape;
using lattix::Tensor;

Result<DfnVad, PlanFailure> build(const model::Model& model) {
  return build_network<DfnVad, model::DfnVadNetwork>(
      model, "DfnVad", &lattix::DfnVadConfig::lookahead_frames, "lookahead_frames");
}

// The pass keeps a reference to the network, so the network must stay in place until the pass has
// run.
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
  // zero_pass goes over as a function because store_network applies it to its own copy of the
  // network; a pass made here would refer to the moved-from object.
  return store_network(model, model::NetworkKind::DfnVad, std::move(built.value()), zero_pass);
}

VadOutput process_dfn_vad(ModelStorage& storage, std::span<const Complex> spectrum) {
  auto* net = std::get_if<DfnVad>(&storage.network());
  if (net == nullptr) return make_err(FailureKind::Internal);
  const std::size_t F = net->bins(), W = net->config().window_frames;
  const std::span<float> window = storage.runner_buffer();
  // Both sizes are tested before anything is written, so a mismatch leaves the window as it was.
  // With F = 3 and W = 2 the window must hold 12 floats.
  if (spectrum.size() != F || window.size() != 2 * F * W) return make_err(FailureKind::Internal);
  shift_into_window(window, W, spectrum);
  return run_frame<float>(storage.arenas(), [&](lattix::ArenaSet& arenas) {
    return net->forward(
        arenas, Tensor::borrowed(window.data(), window.size(), Shape::standard({1, 2, F, W})));
  });
}

}  // namespace qel::runner
