#include "model_runner/runners/dfn_binding.h"

#include <vector>

#include "lattix/custom_layers/dfn/deep_filter_net.h"
#include "model_runner/runners/network_binding.h"
#include "qelmodel/network.h"

namespace qel::runner {

namespace {

using lattix::DeepFilterNet;
using lattix::Shape;
using lattix::Tensor;

Result<DeepFilterNet, PlanFailure> build(const model::Model& model) {
  const auto* dfn = model.network().get_if<model::DfnNetwork>();
  if (dfn == nullptr) return model_invalid("not a Dfn network");
  const model::StftConfig& stft = model.metadata().stft();
  if (stft.fft_size != dfn->config.fft_size || stft.hop_size != dfn->config.hop_size) {
    return model_invalid("the network's fft and hop sizes differ from the model's framing");
  }
  if (model.metadata().lookahead_frames() != dfn->config.df_lookahead) {
    // The reported delay counts the model's look-ahead; the network delays by df_lookahead.
    return model_invalid("the model's look-ahead differs from the network's df_lookahead");
  }
  auto net = DeepFilterNet::create(dfn->config, dfn->params);
  if (!net.ok()) return model_invalid(net.error().message);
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
  return measure_network(build(model), zero_pass);
}

Result<std::unique_ptr<ModelStorage>, PlanFailure> bind_dfn(const model::Model& model) {
  return bind_network(model, model::NetworkKind::Dfn, build(model), zero_pass);
}

EnhancementOutput process_dfn(ModelStorage& storage, std::span<Complex> spectrum,
                              const Tensor* speaker) {
  auto* net = std::get_if<DeepFilterNet>(&storage.network());
  if (net == nullptr) return make_err(FailureKind::Internal);
  return process_window(storage, spectrum, net->bins(), net->config().df_order,
                        [&](lattix::ArenaSet& arenas, const Tensor& window) {
                          DeepFilterNet::Output out = net->forward(arenas, window, speaker);
                          return std::pair(std::move(out.spectrum), out.vad);
                        });
}

}  // namespace qel::runner
