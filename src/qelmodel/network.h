// The network description of a model container: architecture, hyper-parameters and weights.
// Every tensor is a borrowed view into the container's data region.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/failure.h"
#include "lattix/custom_layers/audio_insight_crnn/audio_insight_crnn_params.h"
#include "lattix/custom_layers/dfn/dfn_params.h"
#include "lattix/custom_layers/dfn_vad/dfn_vad_params.h"
#include "lattix/custom_layers/fast_enhancer/fast_enhancer_params.h"
#include "lattix/custom_layers/observability_unet/observability_unet_params.h"
#include "lattix/custom_layers/titanet/titanet_params.h"
#include "lattix/tensor.h"

namespace qel::model {

// The records live beside the networks that use them; decoding fills them in.
using lattix::Activation;
using lattix::AttentionPoolParams;
using lattix::AudioInsightCrnnConfig;
using lattix::AudioInsightCrnnHeadConfig;
using lattix::AudioInsightCrnnParams;
using lattix::BatchNorm1dParams;
using lattix::BatchNorm2dParams;
using lattix::Conv1dParams;
using lattix::Conv2dNormActParams;
using lattix::Conv2dParams;
using lattix::ConvAsrEncoderParams;
using lattix::DecoderLayerParams;
using lattix::DeepFilterNetConfig;
using lattix::DeepFilterNetParams;
using lattix::DfDecoderParams;
using lattix::DfnVadConfig;
using lattix::DfnVadParams;
using lattix::EncoderParams;
using lattix::ErbDecoderParams;
using lattix::FastEnhancerConfig;
using lattix::FastEnhancerParams;
using lattix::FilmFusionParams;
using lattix::FrameEncoderBlockParams;
using lattix::FrameEncoderParams;
using lattix::GroupedLinearParams;
using lattix::GruLayerParams;
using lattix::GruParams;
using lattix::JasperBlockParams;
using lattix::JasperConvBlockParams;
using lattix::JasperResidualParams;
using lattix::LayerNormParams;
using lattix::LinearParams;
using lattix::ObservabilityUnetConfig;
using lattix::ObservabilityUnetParams;
using lattix::OptTensor;
using lattix::RnnFormerBlockParams;
using lattix::SizePair;
using lattix::SpeakerFusionConfig;
using lattix::SqueezedGruParams;
using lattix::Tensor;
using lattix::TitaNetParams;
using lattix::UnetBlockParams;
using lattix::UnetEncoderStageParams;
using lattix::UpsampleConv;
using lattix::VadDecoderParams;
namespace net {
using lattix::VadConfig;
}  // namespace net

// ---- the network -----------------------------------------------------------------------------

struct AudioInsightCrnnNetwork {
  AudioInsightCrnnConfig config;
  AudioInsightCrnnParams params;
};
struct IdentityNetwork {};
struct DfnNetwork {
  DeepFilterNetConfig config;
  DeepFilterNetParams params;
};
struct DfnVadNetwork {
  DfnVadConfig config;
  DfnVadParams params;
};
struct FastEnhancerNetwork {
  FastEnhancerConfig config;
  FastEnhancerParams params;
};
struct ObservabilityUnetNetwork {
  ObservabilityUnetConfig config;
  ObservabilityUnetParams params;
};
struct TitaNetNetwork {
  TitaNetParams params;
};

// Variant order is the container's variant index.
enum class NetworkKind : std::uint32_t {
  AudioInsightCrnn = 0,
  Identity = 1,
  Dfn = 2,
  DfnVad = 3,
  FastEnhancer = 4,
  ObservabilityUnet = 5,
  TitaNet = 6,
};

// One boxed payload per kind, so that moving a Model never moves its parameter tree.
class ModelNetwork {
 public:
  using Variant =
      std::variant<std::unique_ptr<const AudioInsightCrnnNetwork>,
                   std::unique_ptr<const IdentityNetwork>, std::unique_ptr<const DfnNetwork>,
                   std::unique_ptr<const DfnVadNetwork>, std::unique_ptr<const FastEnhancerNetwork>,
                   std::unique_ptr<const ObservabilityUnetNetwork>,
                   std::unique_ptr<const TitaNetNetwork>>;

  ModelNetwork() : v_(std::make_unique<const IdentityNetwork>()) {}
  template <class T>
  requires std::is_constructible_v<Variant, std::unique_ptr<const T>>
  explicit ModelNetwork(T payload) : v_(std::make_unique<const T>(std::move(payload))) {}
  // Takes an already boxed payload (the parameter trees are large; decoding builds them on the
  // heap). A null payload is refused.
  template <class T>
  requires std::is_constructible_v<Variant, std::unique_ptr<const T>>
  explicit ModelNetwork(std::unique_ptr<T> payload)
      : v_(std::unique_ptr<const T>(std::move(payload))) {
    QEL_CHECK(std::get_if<std::unique_ptr<const T>>(&v_)->get() != nullptr,
              "ModelNetwork payload missing");
  }

  NetworkKind kind() const { return static_cast<NetworkKind>(v_.index()); }
  // The payload when the network is of kind T, else nullptr.
  template <class T>
  const T* get_if() const {
    auto* p = std::get_if<std::unique_ptr<const T>>(&v_);
    return p != nullptr ? p->get() : nullptr;
  }
  // Calls f with the payload (const reference to one of the *Network records).
  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit([&](const auto& p) -> decltype(auto) { return std::forward<F>(f)(*p); }, v_);
  }

 private:
  Variant v_;
};

// Calls fn for every tensor of the network, present optional ones included, in container order.
void for_each_tensor(const ModelNetwork& network,
                     const std::function<void(const lattix::Tensor&)>& fn);

// True when every element the tensor's shape and strides can address lies within its len
// elements. Decoding takes shapes as stored; networks should check this before indexing.
bool tensor_view_in_bounds(const lattix::Tensor& t);

}  // namespace qel::model
