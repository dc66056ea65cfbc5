#include "model_runner/runners/fast_enhancer_binding.h"

#include <vector>

#include "lattix/custom_layers/fast_enhancer/fast_enhancer.h"
#include "model_runner/runners/network_binding.h"
#include "qelmodel/network.h"

namespace qel::runner {

namespace {

using lattix::FastEnhancer;
using lattix::Shape;
using lattix::Tensor;

Result<FastEnhancer, PlanFailure> build(const model::Model& model) {
  const auto* fe = model.network().get_if<model::FastEnhancerNetwork>();
  if (fe == nullptr) return model_invalid("not a FastEnhancer network");
  if (model.metadata().stft().fft_size != fe->config.fft_size) {
    return model_invalid("the network's fft size differs from the model's framing");
  }
  if (model.metadata().lookahead_frames() != fe->config.lookahead_frames) {
    // The reported delay counts the model's look-ahead; the network delays by M frames.
    return model_invalid("the model's look-ahead differs from the network's lookahead frames");
  }
  auto net = FastEnhancer::create(fe->config, fe->params);
  if (!net.ok()) return model_invalid(net.error().message);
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
  return measure_network(build(model), zero_pass);
}

Result<std::unique_ptr<ModelStorage>, PlanFailure> bind_fast_enhancer(const model::Model& model) {
  return bind_network(model, model::NetworkKind::FastEnhancer, build(model), zero_pass);
}

EnhancementOutput process_fast_enhancer(ModelStorage& storage, std::span<Complex> spectrum) {
  auto* net = std::get_if<FastEnhancer>(&storage.network());
  if (net == nullptr) return make_err(FailureKind::Internal);
  return process_window(storage, spectrum, net->bins(), net->config().filter_taps,
                        [&](lattix::ArenaSet& arenas, const Tensor& window) {
                          return std::pair(net->forward(arenas, window), std::optional<float>());
                        });
}

}  // namespace qel::runner
