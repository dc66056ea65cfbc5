// Configuration and parameter records of the DeepFilterNet enhancement network.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "lattix/custom_layers/common/common_params.h"

namespace qel::lattix {

// PixelShuffle is the default of DeepFilterNetConfig::upsample, so a configuration that sets
// nothing gets it.
enum class UpsampleConv : std::uint32_t { PixelShuffle = 0, Transposed = 1 };

// VAD head of the Dfn and DfnVad networks.
struct VadConfig {
  std::size_t unused_size = 0;
  std::size_t vad_channels = 0;
  SizePair vad_kernel{0, 0};
  // The upper bound is the number of slots in VadDecoderParams::convs.
  std::size_t vad_extra_convs = 0;  // 0 to 4
  // Does not change the head's result, because its convolutions see a single frame without time
  // padding.
  std::size_t vad_lookahead = 0;
};

struct SpeakerFusionConfig {
  std::size_t feature_size = 0;  // D
  std::size_t speaker_size = 0;  // S
  // Present selects the second fusion kind.
  std::optional<std::size_t> hidden_size;
};

// DeepFilterNet encoder.
struct EncoderParams {
  // DfnEncoder keeps the four ERB convolutions as one list in this order, input convolution first.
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
  // A slot may be empty, since there is room for the largest vad_extra_convs whatever the
  // configured count.
  std::array<std::optional<Conv2dNormActParams>, 4> convs;
};

// encoder_config copies the encoder's fields from here by name, as it does from DfnVadConfig, so a
// shared field has to keep the same name in both.
struct DeepFilterNetConfig {
  std::size_t fft_size = 0;
  // Together with fft_size this sets the input scale 2 * hop / fft^2: 480 and 960 give 960 /
  // 921600, about 0.00104.
  std::size_t hop_size = 0;
  // The last ERB stage of the encoder is a quarter of this wide, so 32 bands leave 8.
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
  std::optional<VadConfig> vad;
  std::optional<SpeakerFusionConfig> speaker_fusion;
};

struct DeepFilterNetParams {
  // The filterbank, F x E with E = erb_bands. The encoder checks it and then borrows it, so it has
  // to outlive the network.
  Tensor erb_fb;
  EncoderParams encoder;
  ErbDecoderParams erb_decoder;
  DfDecoderParams df_decoder;
  std::optional<VadDecoderParams> vad_decoder;
  std::optional<FilmFusionParams> film;
  Tensor erb_inv_fb;
};

}  // namespace qel::lattix
