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
#include "lattix/tensor.h"

namespace qel::model {

using lattix::Tensor;
using OptTensor = std::optional<lattix::Tensor>;
// A (usize, usize) pair; kernels and pool sizes hold (time, frequency).
using SizePair = std::pair<std::size_t, std::size_t>;

// Serialised as indices 0 to 6.
enum class Activation : std::uint32_t {
  ReLU = 0,
  LeakyReLU = 1,
  GELU = 2,
  Sigmoid = 3,
  SiLU = 4,
  Tanh = 5,
  Linear = 6,
};

enum class UpsampleConv : std::uint32_t { PixelShuffle = 0, Transposed = 1 };

// ---- weight-and-bias and batch-norm records --------------------------------------------------

struct LinearParams {
  Tensor weight;
  OptTensor bias;
};
struct Conv1dParams {
  Tensor weight;
  OptTensor bias;
};
struct Conv2dParams {
  Tensor weight;
  OptTensor bias;
};
struct LayerNormParams {
  Tensor weight;
  OptTensor bias;
};

struct BatchNorm1dParams {
  Tensor weight;
  Tensor bias;
  Tensor running_mean;
  Tensor running_var;
};
struct BatchNorm2dParams {
  Tensor weight;
  Tensor bias;
  Tensor running_mean;
  Tensor running_var;
};

// ---- common sub-records ----------------------------------------------------------------------

struct GruLayerParams {
  Tensor weight_ih;
  Tensor weight_hh;
  OptTensor bias_ih;
  OptTensor bias_hh;
};

struct GruParams {
  std::size_t num_layers = 0;  // not read by the network
  std::array<std::optional<GruLayerParams>, 4> layers;
};

struct GroupedLinearParams {
  std::size_t num_groups = 0;  // not read by the network
  std::array<std::optional<LinearParams>, 8> groups;
};

struct SqueezedGruParams {
  GroupedLinearParams input;
  GruParams gru;
  std::optional<GroupedLinearParams> output;
};

struct Conv2dNormActParams {
  Conv2dParams conv;
  std::optional<Conv2dParams> pointwise;
  std::optional<BatchNorm2dParams> norm;
};

struct FilmFusionParams {
  LinearParams first;
  LinearParams second;
};

// DeepFilterNet encoder.
struct EncoderParams {
  Conv2dNormActParams erb_in_conv;
  Conv2dNormActParams erb_conv1;
  Conv2dNormActParams erb_conv2;
  Conv2dNormActParams erb_conv3;
  Conv2dNormActParams spec_in_conv;
  Conv2dNormActParams spec_conv1;
  GroupedLinearParams spec_embed;
  SqueezedGruParams embed_gru;
};

struct ErbDecoderParams {
  SqueezedGruParams gru;
  Conv2dNormActParams skip3;
  Conv2dNormActParams up3;
  Conv2dNormActParams skip2;
  Conv2dNormActParams up2;
  Conv2dNormActParams skip1;
  Conv2dNormActParams up1;
  Conv2dNormActParams skip0;
  Conv2dNormActParams mask_out;
};

struct DfDecoderParams {
  SqueezedGruParams gru;
  Conv2dNormActParams coef_conv;
  GroupedLinearParams coef_out;
};

struct VadDecoderParams {
  Conv2dNormActParams conv0;
  LinearParams freq_proj;
  LinearParams chan_proj;
  std::size_t num_extra_convs = 0;  // not read; vad_extra_convs of the VAD config decides
  std::array<std::optional<Conv2dNormActParams>, 4> convs;
};

struct AttentionPoolParams {
  OptTensor norm_weight;
  OptTensor norm_bias;
  LinearParams attention;
  std::size_t num_hidden = 0;  // not read by the network
  std::array<std::optional<LinearParams>, 3> hidden;
  LinearParams output;
};

struct AudioInsightCrnnHeadConfig {
  // Present entries lead; their number is the number of hidden layers.
  std::array<std::optional<std::size_t>, 3> hidden_sizes;
  Activation hidden_activation = Activation::ReLU;
  Activation output_activation = Activation::ReLU;
  float temperature = 1.0f;
};

struct FrameEncoderBlockParams {
  Conv2dParams conv;
  BatchNorm2dParams norm;
};

struct FrameEncoderParams {
  std::array<FrameEncoderBlockParams, 6> blocks;
};

struct UnetBlockParams {
  Conv2dParams conv1;
  BatchNorm2dParams norm1;
  Conv2dParams conv2;
  BatchNorm2dParams norm2;
};

struct UnetEncoderStageParams {
  UnetBlockParams block;
};

struct RnnFormerBlockParams {
  GruParams gru;
  LinearParams linear_1;       // P -> P after the GRU
  LinearParams freq_linear_1;  // F_r -> F_h
  LinearParams freq_linear_2;  // F_h -> F_r
  LinearParams linear_2;       // P -> P
};

// FastEnhancer decoder layer.
struct DecoderLayerParams {
  Conv2dNormActParams first;   // 2C -> C, 1x1
  Conv2dNormActParams second;  // C -> C, (1, k_d)
};

struct JasperConvBlockParams {
  Conv1dParams depthwise;
  Conv1dParams pointwise;
  BatchNorm1dParams norm;
};

struct JasperResidualParams {
  Conv1dParams conv;
  BatchNorm1dParams norm;
};

struct JasperBlockParams {
  std::size_t num_conv_blocks = 0;  // not read by the network
  std::array<std::optional<JasperConvBlockParams>, 3> conv_blocks;
  LinearParams se_first;   // squeeze-and-excitation out -> out / 8
  LinearParams se_second;  // out / 8 -> out
  std::optional<JasperResidualParams> residual;
};

struct ConvAsrEncoderParams {
  std::size_t num_blocks = 0;  // not read by the network
  std::array<std::optional<JasperBlockParams>, 5> blocks;
};

// ---- configurations --------------------------------------------------------------------------

namespace net {
// VAD head of the Dfn and DfnVad networks (distinct from the detector defaults in metadata.h).
struct VadConfig {
  std::size_t unused_size = 0;
  std::size_t vad_channels = 0;
  SizePair vad_kernel{0, 0};
  std::size_t vad_extra_convs = 0;  // 0 to 4
  std::size_t vad_lookahead = 0;
};
}  // namespace net

struct SpeakerFusionConfig {
  std::size_t feature_size = 0;  // D
  std::size_t speaker_size = 0;  // S
  // Present selects the second fusion kind.
  std::optional<std::size_t> hidden_size;
};

struct DeepFilterNetConfig {
  std::size_t fft_size = 0;
  std::size_t hop_size = 0;
  std::size_t erb_bands = 0;
  std::size_t df_bins = 0;
  std::size_t df_order = 0;
  std::size_t df_lookahead = 0;
  std::size_t conv_lookahead = 0;
  SizePair input_kernel{0, 0};
  SizePair conv_kernel{0, 0};
  std::size_t conv_channels = 0;
  bool separable = false;
  UpsampleConv upsample = UpsampleConv::PixelShuffle;
  std::size_t emb_hidden = 0;
  std::size_t enc_gru_layers = 0;
  std::size_t erb_gru_layers = 0;
  std::size_t df_gru_layers = 0;
  std::size_t linear_groups = 0;
  std::optional<Activation> mask_activation;  // absent = Sigmoid
  std::optional<Activation> df_activation;    // absent = Tanh
  std::optional<net::VadConfig> vad;
  std::optional<SpeakerFusionConfig> speaker_fusion;
};

struct DeepFilterNetParams {
  Tensor erb_fb;
  EncoderParams encoder;
  ErbDecoderParams erb_decoder;
  DfDecoderParams df_decoder;
  std::optional<VadDecoderParams> vad_decoder;
  std::optional<FilmFusionParams> film;
  Tensor erb_inv_fb;
};

struct DfnVadConfig {
  std::size_t fft_size = 0;
  std::size_t hop_size = 0;
  std::size_t erb_bands = 0;
  std::size_t df_bins = 0;
  std::size_t window_frames = 0;
  std::size_t lookahead_frames = 0;
  std::size_t conv_lookahead = 0;
  SizePair input_kernel{0, 0};
  SizePair conv_kernel{0, 0};
  std::size_t conv_channels = 0;
  bool separable = false;
  std::size_t emb_hidden = 0;
  std::size_t enc_gru_layers = 0;
  std::size_t linear_groups = 0;
  net::VadConfig vad;
};

struct DfnVadParams {
  Tensor erb_fb;
  EncoderParams encoder;
  VadDecoderParams vad_decoder;
};

struct FastEnhancerConfig {
  std::size_t fft_size = 0;
  std::size_t channels = 0;            // C
  std::size_t stem_kernel = 0;         // k_s
  std::size_t stem_stride = 0;         // s
  std::size_t decoder_kernel = 0;      // k_d
  std::size_t decoder_layers = 0;      // N_d, at most 8
  std::size_t encoder_kernel = 0;      // k_e
  std::size_t lookahead_frames = 0;    // M
  std::size_t encoder_layers = 0;      // N, at most 8
  std::size_t lookahead_layers = 0;    // N_la
  std::size_t filter_taps = 0;         // W
  std::size_t rnnformer_blocks = 0;    // N_r, at most 8
  std::size_t rnnformer_channels = 0;  // P
  std::size_t rnnformer_freq = 0;      // F_r
  std::size_t freq_hidden = 0;         // F_h
  Activation activation = Activation::ReLU;
};

struct FastEnhancerParams {
  std::size_t num_encoder_layers = 0;  // not read by the network
  Conv2dNormActParams stem;
  std::array<std::optional<Conv2dNormActParams>, 8> encoder_layers;
  LinearParams rnnformer_freq_in;          // F' -> F_r
  LinearParams rnnformer_freq_out;         // F_r -> F'
  Conv2dNormActParams rnnformer_conv_in;   // C -> P
  Conv2dNormActParams rnnformer_conv_out;  // P -> C
  std::size_t num_rnnformer_blocks = 0;    // not read by the network
  std::array<std::optional<RnnFormerBlockParams>, 8> rnnformer_blocks;
  std::size_t num_decoder_layers = 0;    // not read by the network
  Conv2dNormActParams output_merge;      // 2C -> C
  Conv2dNormActParams output_upsampler;  // its norm entry is not used
  std::array<std::optional<DecoderLayerParams>, 8> decoder_layers;
};

struct AudioInsightCrnnConfig {
  std::size_t segment_length = 0;  // L
  std::size_t segment_hop = 0;     // H
  std::size_t channels_1 = 0;
  std::size_t channels_2 = 0;
  std::size_t channels_3 = 0;
  SizePair conv_kernel{0, 0};
  SizePair pool_1{0, 0};
  SizePair pool_2{0, 0};
  SizePair pool_3{0, 0};
  std::size_t gru_layers = 0;
  std::size_t gru_hidden = 0;
  std::size_t head_1_outputs = 0;
  std::size_t head_2_outputs = 0;
  AudioInsightCrnnHeadConfig head_1;
  AudioInsightCrnnHeadConfig head_2;
};

struct AudioInsightCrnnParams {
  FrameEncoderParams frame_encoder;
  GruParams gru;
  AttentionPoolParams head_1;
  AttentionPoolParams head_2;
};

struct ObservabilityUnetConfig {
  std::size_t fft_size = 0;
  std::size_t unused_size = 0;
  std::size_t base_channels = 0;  // C
  SizePair conv_kernel{0, 0};
  std::size_t encoder_stages = 0;  // S; above 3 counts as 3
  std::size_t head_1_outputs = 0;
  std::size_t head_2_outputs = 0;
  AudioInsightCrnnHeadConfig head_1;
  AudioInsightCrnnHeadConfig head_2;
};

struct ObservabilityUnetParams {
  std::size_t num_encoder_stages = 0;  // not read by the network
  std::array<std::optional<UnetEncoderStageParams>, 3> encoder_stages;
  UnetBlockParams bottleneck;
  LinearParams linear;
  AttentionPoolParams head_1;
  AttentionPoolParams head_2;
};

// Every WB is a 1-D convolution and every BN a 1-D batch norm, except the squeeze-and-excitation
// layers of the Jasper blocks, which are linear.
struct TitaNetParams {
  Tensor mel_filterbank;  // [1, M, F]
  ConvAsrEncoderParams encoder;
  Conv1dParams attention_conv1;      // 3C -> A
  BatchNorm1dParams attention_norm;  // A
  Conv1dParams attention_conv2;      // A -> C
  BatchNorm1dParams pool_norm;       // 2C
  Conv1dParams projection;           // 2C -> E
};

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
