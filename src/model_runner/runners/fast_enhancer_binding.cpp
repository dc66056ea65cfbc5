/*
 * Builds a FastEnhancer from a model's record, plans its arenas with a silent pass, and runs
 * frames that replace the caller's spectrum with the network's output. The network's filter_taps
 * sets how many frames the window covers, both in the silent pass and in the frame path. The
 * runner buffer must therefore have been sized for that same count.
 */
#include "model_runner/runners/fast_enhancer_binding.h"

#include <vector>

#include "lattix/custom_layers/fast_enhancer/fast_enhancer.h"
#include "model_runner/runners/network_binding.h"
#include "model_runner/runners/spectrum_window.h"
#include "qelmodel/network.h"

namespace qel::runner {

namespace {

using lattix::FastEnhancer;
using lattix::Shape;
using lattix::Tensor;

Result<FastEnhancer, PlanFailure> build(const model::Model& model) {
  return build_network<FastEnhancer, model::FastEnhancerNetwork>(
      model, "FastEnhancer", &lattix::FastEnhancerConfig::lookahead_frames, "lookahead_frames");
}

ArenaPass zero_pass(FastEnhancer& net) {
  return [&net](lattix::ArenaSet& arenas) {
    // The sizing input has the same shape as a real frame's input, so the arenas are planned for
    // the shape that later calls use.
    const std::size_t F = net.bins(), W = net.config().filter_taps;
    std::vector<float> window(2 * F * W, 0.0f);
    const Tensor w = Tensor::borrowed(window.data(), window.size(), Shape::standard({1, 2, F, W}));
    auto out = net.forward(arenas, w);
  };
}

}  // namespace

Result<model::ArenaSizes, PlanFailure> measure_fast_enhancer_arenas(const model::Model& model) {
  auto net = build(model);
  if (!net.ok()) return make_err(std::move(net.error()));
  return measure_arenas(zero_pass(net.value()));
}

Result<std::unique_ptr<ModelStorage>, PlanFailure> bind_fast_enhancer(const model::Model& model) {
  auto built = build(model);
  if (!built.ok()) return make_err(std::move(built.error()));
  // Planning and the network reset happen inside store_network, before the network is moved into
  // the storage.
  return store_network(model, model::NetworkKind::FastEnhancer, std::move(built.value()),
                       zero_pass);
}

EnhancementOutput process_fast_enhancer(ModelStorage& storage, std::span<Complex> spectrum) {
  auto* net = std::get_if<FastEnhancer>(&storage.network());
  if (net == nullptr) return make_err(FailureKind::Internal);
  const std::size_t F = net->bins(), W = net->config().filter_taps;
  const std::span<float> window = storage.runner_buffer();
  // A wrong size is reported before the window or the caller's spectrum is touched.
  if (spectrum.size() != F || window.size() != 2 * F * W) return make_err(FailureKind::Internal);
  shift_into_window(window, W, spectrum);
  // The spectrum is overwritten only after forward has returned, so if the network throws, the
  // caller's frame keeps its input values.
  return run_frame<std::optional<float>>(storage.arenas(), [&](lattix::ArenaSet& arenas) {
    const lattix::TensorMut out = net->forward(
        arenas, Tensor::borrowed(window.data(), window.size(), Shape::standard({1, 2, F, W})));
    const float* y = out.data();
    // The output holds F real parts followed by F imaginary parts; with F = 3, bin 1 is built from
    // y[1] and y[4].
    for (std::size_t f = 0; f < F; ++f) spectrum[f] = Complex(y[f], y[F + f]);
    // The network gives no speech probability.
    return std::optional<float>();
  });
}

}  // namespace qel::runner
