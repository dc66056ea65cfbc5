#include "model_runner/runners/fast_enhancer_binding.h"

#include <vector>

#include "lattix/custom_layers/fast_enhancer/fast_enhancer.h"
#include "model_runner/runners/spectrum_window.h"
#include "qelmodel/network.h"

namespace qel::runner {

namespace {

using lattix::FastEnhancer;
using lattix::Shape;
using lattix::Tensor;

Err<PlanFailure> invalid(std::string message) {
  return Err<PlanFailure>{PlanFailure{FailureKind::ModelInvalid, std::move(message)}};
}

Result<FastEnhancer, PlanFailure> build(const model::Model& model) {
  const auto* fe = model.network().get_if<model::FastEnhancerNetwork>();
  if (fe == nullptr) return invalid("not a FastEnhancer network");
  if (model.metadata().stft().fft_size != fe->config.fft_size) {
    return invalid("the network's fft size differs from the model's framing");
  }
  if (model.metadata().lookahead_frames() != fe->config.lookahead_frames) {
    // The reported delay counts the model's look-ahead; the network delays by M frames.
    return invalid("the model's look-ahead differs from the network's lookahead frames");
  }
  auto net = FastEnhancer::create(fe->config, fe->params);
  if (!net.ok()) return invalid(net.error().message);
  return std::move(net.value());
}

ArenaPass zero_pass(FastEnhancer& net) {
  return [&net](lattix::ArenaSet& arenas) {
    const std::size_t F = net.bins(), W = net.config().filter_taps;
    std::vector<float> window(2 * F * W, 0.0f);
    auto out = net.forward(
        arenas, Tensor::borrowed(window.data(), window.size(), Shape::standard({1, 2, F, W})));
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
  FastEnhancer net = std::move(built.value());
  auto planned = plan_arenas(model.arena_sizes(), zero_pass(net));
  if (!planned.ok()) return make_err(std::move(planned.error()));
  net.reset();
  const std::size_t len = runner_buffer_length(model.metadata(), model.network());
  return ModelStorage::create(model::NetworkKind::FastEnhancer, NetworkObject(std::move(net)),
                              std::move(planned.value().arenas), len);
}

EnhancementOutput process_fast_enhancer(ModelStorage& storage, std::span<Complex> spectrum) {
  auto* net = std::get_if<FastEnhancer>(&storage.network());
  if (net == nullptr) return make_err(FailureKind::Internal);
  const std::size_t F = net->bins(), W = net->config().filter_taps;
  const std::span<float> window = storage.runner_buffer();
  if (spectrum.size() != F || window.size() != 2 * F * W) return make_err(FailureKind::Internal);
  shift_into_window(window, spectrum, W);
  lattix::ArenaSet& arenas = storage.arenas();
  try {
    arenas.linear().rewind();
    lattix::TensorMut out = net->forward(
        arenas, Tensor::borrowed(window.data(), window.size(), Shape::standard({1, 2, F, W})));
    const float* y = out.data();
    for (std::size_t f = 0; f < F; ++f) spectrum[f] = Complex(y[f], y[F + f]);
    return std::optional<float>();
  } catch (...) {
    // Arenas are planned at binding, so this is a broken invariant: the frame fails alone.
    return make_err(FailureKind::Internal);
  }
}

}  // namespace qel::runner
