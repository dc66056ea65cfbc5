#include "model_runner/runners/dfn_binding.h"

#include <cstring>
#include <vector>

#include "lattix/custom_layers/dfn/deep_filter_net.h"
#include "model_runner/runners/spectrum_window.h"
#include "qelmodel/network.h"

namespace qel::runner {

namespace {

using lattix::DeepFilterNet;
using lattix::Shape;
using lattix::Tensor;

Err<PlanFailure> invalid(std::string message) {
  return Err<PlanFailure>{PlanFailure{FailureKind::ModelInvalid, std::move(message)}};
}

Result<DeepFilterNet, PlanFailure> build(const model::Model& model) {
  const auto* dfn = model.network().get_if<model::DfnNetwork>();
  if (dfn == nullptr) return invalid("not a Dfn network");
  const model::StftConfig& stft = model.metadata().stft();
  if (stft.fft_size != dfn->config.fft_size || stft.hop_size != dfn->config.hop_size) {
    return invalid("the network's fft and hop sizes differ from the model's framing");
  }
  if (model.metadata().lookahead_frames() != dfn->config.df_lookahead) {
    // The reported delay counts the model's look-ahead; the network delays by df_lookahead.
    return invalid("the model's look-ahead differs from the network's df_lookahead");
  }
  auto net = DeepFilterNet::create(dfn->config, dfn->params);
  if (!net.ok()) return invalid(net.error().message);
  return std::move(net.value());
}

// A frame of zeros through the network; networks with speaker conditioning take a second frame
// with a zero speaker vector, so both paths are measured and proved to fit.
ArenaPass zero_pass(DeepFilterNet& net) {
  return [&net](lattix::ArenaSet& arenas) {
    const std::size_t F = net.bins(), W = net.config().df_order;
    std::vector<float> window(2 * F * W, 0.0f);
    std::vector<float> speaker;
    std::optional<Tensor> sp;
    if (net.has_film()) {
      const std::size_t S = net.config().speaker_fusion->speaker_size;
      speaker.assign(S, 0.0f);
      sp = Tensor::borrowed(speaker.data(), S, Shape::standard({1, S}));
    }
    const Tensor w = Tensor::borrowed(window.data(), window.size(), Shape::standard({1, 2, F, W}));
    // Each call starts from empty arenas, so each path is measured from empty ones too.
    { auto out = net.forward(arenas, w, nullptr); }
    if (sp) {
      arenas.linear().rewind();
      auto out = net.forward(arenas, w, &*sp);
    }
  };
}

}  // namespace

Result<model::ArenaSizes, PlanFailure> measure_dfn_arenas(const model::Model& model) {
  auto net = build(model);
  if (!net.ok()) return make_err(std::move(net.error()));
  return measure_arenas(zero_pass(net.value()));
}

Result<std::unique_ptr<ModelStorage>, PlanFailure> bind_dfn(const model::Model& model) {
  auto built = build(model);
  if (!built.ok()) return make_err(std::move(built.error()));
  DeepFilterNet net = std::move(built.value());
  auto planned = plan_arenas(model.arena_sizes(), zero_pass(net));
  if (!planned.ok()) return make_err(std::move(planned.error()));
  net.reset();
  const std::size_t len = runner_buffer_length(model.metadata(), model.network());
  return ModelStorage::create(model::NetworkKind::Dfn, NetworkObject(std::move(net)),
                              std::move(planned.value().arenas), len);
}

EnhancementOutput process_dfn(ModelStorage& storage, std::span<Complex> spectrum,
                              const Tensor* speaker) {
  auto* net = std::get_if<DeepFilterNet>(&storage.network());
  if (net == nullptr) return make_err(FailureKind::Internal);
  const std::size_t F = net->bins(), W = net->config().df_order;
  const std::span<float> window = storage.runner_buffer();
  if (spectrum.size() != F || window.size() != 2 * F * W) return make_err(FailureKind::Internal);
  shift_into_window(window, spectrum, W);
  lattix::ArenaSet& arenas = storage.arenas();
  try {
    arenas.linear().rewind();
    DeepFilterNet::Output out = net->forward(
        arenas, Tensor::borrowed(window.data(), window.size(), Shape::standard({1, 2, F, W})),
        speaker);
    const float* y = out.spectrum.data();
    for (std::size_t f = 0; f < F; ++f) spectrum[f] = Complex(y[f], y[F + f]);
    return out.vad;
  } catch (...) {
    // Arenas are planned at binding, so this is a broken invariant: the frame fails alone.
    return make_err(FailureKind::Internal);
  }
}

}  // namespace qel::runner
