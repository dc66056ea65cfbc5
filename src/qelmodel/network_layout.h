// Serialised field order of every network record, written once and used both to decode the
// records and to walk their tensors. fields(record, v) calls v on each field in container
// order; v handles scalars, tensors, optionals, fixed arrays and pairs itself and calls
// fields() again for nested records.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "qelmodel/network.h"

namespace qel::model {

// Enumerations of the network records and their number of variants.
template <class E>
inline constexpr std::uint32_t kEnumVariants = 0;
// FieldDecoder hands this count to read_variant_index and casts the returned index straight to the
// enumeration, so it must change together with the enumerators. An enumeration left at the default
// 0 stops the build at the decoder's static_assert.
template <>
inline constexpr std::uint32_t kEnumVariants<Activation> = 7;
template <>
inline constexpr std::uint32_t kEnumVariants<UpsampleConv> = 2;

// Passed to the reader beside the variant count. Unlike a missing count, a missing name still
// compiles, so add both specialisations together.
template <class E>
inline constexpr const char* kEnumName = "";
template <>
inline constexpr const char* kEnumName<Activation> = "Activation";
template <>
inline constexpr const char* kEnumName<UpsampleConv> = "UpsampleConv";

// These traits steer both visitors and match the plain type only. That suffices because both
// visitors deduce T without const here.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The element count is part of the type. The visitors go through all N elements, and the stream is
// not asked for a length.
template <class T>
struct IsStdArray : std::false_type {};
template <class T, std::size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};

// TensorWalker skips pairs altogether, so a pair used in a record must not hold tensors.
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};

// R is T, const or not.
template <class R, class T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

// WB records.
template <class R>
concept WeightBias = RecordOf<R, LinearParams> || RecordOf<R, Conv1dParams> ||
    RecordOf<R, Conv2dParams> || RecordOf<R, LayerNormParams>;
// BN records.
template <class R>
concept BatchNormRecord = RecordOf<R, BatchNorm1dParams> || RecordOf<R, BatchNorm2dParams>;

// The constraint ignores const, so one overload serves both visitors: FieldDecoder writes into a
// mutable record, while TensorWalker passes a const one.
void fields(WeightBias auto& r, auto& v) {
  v(r.weight);
  v(r.bias);
}
void fields(BatchNormRecord auto& r, auto& v) {
  v(r.weight);
  v(r.bias);
  v(r.running_mean);
  v(r.running_var);
}
// Both weights come before both biases. Swapping two fields of the same type would still compile
// and could decode without an error, leaving each with the other's data.
void fields(RecordOf<GruLayerParams> auto& r, auto& v) {
  v(r.weight_ih);
  v(r.weight_hh);
  v(r.bias_ih);
  v(r.bias_hh);
}
// num_layers is decoded as an ordinary number. Neither visitor uses it to decide how many layers
// follow; the type of layers settles that. The same holds for the other num_ fields below.
void fields(RecordOf<GruParams> auto& r, auto& v) {
  v(r.num_layers);
  v(r.layers);
}
void fields(RecordOf<GroupedLinearParams> auto& r, auto& v) {
  v(r.num_groups);
  v(r.groups);
}
void fields(RecordOf<SqueezedGruParams> auto& r, auto& v) {
  v(r.input);
  v(r.gru);
  v(r.output);
}
void fields(RecordOf<Conv2dNormActParams> auto& r, auto& v) {
  v(r.conv);
  v(r.pointwise);
  v(r.norm);
}
void fields(RecordOf<FilmFusionParams> auto& r, auto& v) {
  v(r.first);
  v(r.second);
}
void fields(RecordOf<EncoderParams> auto& r, auto& v) {
  v(r.erb_in_conv);
  v(r.erb_conv1);
  v(r.erb_conv2);
  v(r.erb_conv3);
  v(r.spec_in_conv);
  v(r.spec_conv1);
  v(r.spec_embed);
  v(r.embed_gru);
}
// Stages run from 3 down to 0 with each skip ahead of its up; after skip0 comes mask_out instead.
void fields(RecordOf<ErbDecoderParams> auto& r, auto& v) {
  v(r.gru);
  v(r.skip3);
  v(r.up3);
  v(r.skip2);
  v(r.up2);
  v(r.skip1);
  v(r.up1);
  v(r.skip0);
  v(r.mask_out);
}
void fields(RecordOf<DfDecoderParams> auto& r, auto& v) {
  v(r.gru);
  v(r.coef_conv);
  v(r.coef_out);
}
void fields(RecordOf<VadDecoderParams> auto& r, auto& v) {
  v(r.conv0);
  v(r.freq_proj);
  v(r.chan_proj);
  v(r.num_extra_convs);
  v(r.convs);
}
void fields(RecordOf<AttentionPoolParams> auto& r, auto& v) {
  v(r.norm_weight);
  v(r.norm_bias);
  v(r.attention);
  v(r.num_hidden);
  v(r.hidden);
  v(r.output);
}
void fields(RecordOf<AudioInsightCrnnHeadConfig> auto& r, auto& v) {
  v(r.hidden_sizes);
  v(r.hidden_activation);
  v(r.output_activation);
  v(r.temperature);
}
void fields(RecordOf<FrameEncoderBlockParams> auto& r, auto& v) {
  v(r.conv);
  v(r.norm);
}
void fields(RecordOf<FrameEncoderParams> auto& r, auto& v) { v(r.blocks); }
void fields(RecordOf<UnetBlockParams> auto& r, auto& v) {
  v(r.conv1);
  v(r.norm1);
  v(r.conv2);
  v(r.norm2);
}
void fields(RecordOf<UnetEncoderStageParams> auto& r, auto& v) { v(r.block); }
void fields(RecordOf<RnnFormerBlockParams> auto& r, auto& v) {
  v(r.gru);
  v(r.linear_1);
  v(r.freq_linear_1);
  v(r.freq_linear_2);
  v(r.linear_2);
}
void fields(RecordOf<DecoderLayerParams> auto& r, auto& v) {
  v(r.first);
  v(r.second);
}
void fields(RecordOf<JasperConvBlockParams> auto& r, auto& v) {
  v(r.depthwise);
  v(r.pointwise);
  v(r.norm);
}
void fields(RecordOf<JasperResidualParams> auto& r, auto& v) {
  v(r.conv);
  v(r.norm);
}
// The count comes first, and residual is read last, after both se_ fields.
void fields(RecordOf<JasperBlockParams> auto& r, auto& v) {
  v(r.num_conv_blocks);
  v(r.conv_blocks);
  v(r.se_first);
  v(r.se_second);
  v(r.residual);
}
void fields(RecordOf<ConvAsrEncoderParams> auto& r, auto& v) {
  v(r.num_blocks);
  v(r.blocks);
}
// hidden_size is optional: a tag is read first, and the number follows only if the tag says so.
// The record therefore has no fixed stored length.
void fields(RecordOf<SpeakerFusionConfig> auto& r, auto& v) {
  v(r.feature_size);
  v(r.speaker_size);
  v(r.hidden_size);
}
// The last four fields are optional. With none of them set the record ends in four tags and no
// values, and the parameters follow directly.
void fields(RecordOf<DeepFilterNetConfig> auto& r, auto& v) {
  v(r.fft_size);
  v(r.hop_size);
  v(r.erb_bands);
  v(r.df_bins);
  v(r.df_order);
  v(r.df_lookahead);
  v(r.conv_lookahead);
  v(r.input_kernel);
  v(r.conv_kernel);
  v(r.conv_channels);
  v(r.separable);
  v(r.upsample);
  v(r.emb_hidden);
  v(r.enc_gru_layers);
  v(r.erb_gru_layers);
  v(r.df_gru_layers);
  v(r.linear_groups);
  v(r.mask_activation);
  v(r.df_activation);
  v(r.vad);
  v(r.speaker_fusion);
}
// erb_fb opens the record and erb_inv_fb closes it. Moving them together would shift every field
// in between.
void fields(RecordOf<DeepFilterNetParams> auto& r, auto& v) {
  v(r.erb_fb);
  v(r.encoder);
  v(r.erb_decoder);
  v(r.df_decoder);
  v(r.vad_decoder);
  v(r.film);
  v(r.erb_inv_fb);
}
// Close to DeepFilterNetConfig but not interchangeable: window_frames and lookahead_frames stand
// where df_order and df_lookahead do, there is no upsample, and vad is a plain nested record with
// no tag before it.
void fields(RecordOf<DfnVadConfig> auto& r, auto& v) {
  v(r.fft_size);
  v(r.hop_size);
  v(r.erb_bands);
  v(r.df_bins);
  v(r.window_frames);
  v(r.lookahead_frames);
  v(r.conv_lookahead);
  v(r.input_kernel);
  v(r.conv_kernel);
  v(r.conv_channels);
  v(r.separable);
  v(r.emb_hidden);
  v(r.enc_gru_layers);
  v(r.linear_groups);
  v(r.vad);
}
void fields(RecordOf<DfnVadParams> auto& r, auto& v) {
  v(r.erb_fb);
  v(r.encoder);
  v(r.vad_decoder);
}
// Stored order differs from the order printed by describe: here the decoder kernel and layer count
// come before the encoder ones. Do not align the two lists.
void fields(RecordOf<FastEnhancerConfig> auto& r, auto& v) {
  v(r.fft_size);
  v(r.channels);
  v(r.stem_kernel);
  v(r.stem_stride);
  v(r.decoder_kernel);
  v(r.decoder_layers);
  v(r.encoder_kernel);
  v(r.lookahead_frames);
  v(r.encoder_layers);
  v(r.lookahead_layers);
  v(r.filter_taps);
  v(r.rnnformer_blocks);
  v(r.rnnformer_channels);
  v(r.rnnformer_freq);
  v(r.freq_hidden);
  v(r.activation);
}
// Counts are not always next to their arrays: stem sits between num_encoder_layers and
// encoder_layers, and two output fields sit between num_decoder_layers and decoder_layers.
void fields(RecordOf<FastEnhancerParams> auto& r, auto& v) {
  v(r.num_encoder_layers);
  v(r.stem);
  v(r.encoder_layers);
  v(r.rnnformer_freq_in);
  v(r.rnnformer_freq_out);
  v(r.rnnformer_conv_in);
  v(r.rnnformer_conv_out);
  v(r.num_rnnformer_blocks);
  v(r.rnnformer_blocks);
  v(r.num_decoder_layers);
  v(r.output_merge);
  v(r.output_upsampler);
  v(r.decoder_layers);
}
// Both output sizes come before both heads; they are not interleaved per head.
void fields(RecordOf<AudioInsightCrnnConfig> auto& r, auto& v) {
  v(r.segment_length);
  v(r.segment_hop);
  v(r.channels_1);
  v(r.channels_2);
  v(r.channels_3);
  v(r.conv_kernel);
  v(r.pool_1);
  v(r.pool_2);
  v(r.pool_3);
  v(r.gru_layers);
  v(r.gru_hidden);
  v(r.head_1_outputs);
  v(r.head_2_outputs);
  v(r.head_1);
  v(r.head_2);
}
void fields(RecordOf<AudioInsightCrnnParams> auto& r, auto& v) {
  v(r.frame_encoder);
  v(r.gru);
  v(r.head_1);
  v(r.head_2);
}
// unused_size still has a place in the stream. Without its line, base_channels would take its
// value and every later field would be read one place too early.
void fields(RecordOf<ObservabilityUnetConfig> auto& r, auto& v) {
  v(r.fft_size);
  v(r.unused_size);
  v(r.base_channels);
  v(r.conv_kernel);
  v(r.encoder_stages);
  v(r.head_1_outputs);
  v(r.head_2_outputs);
  v(r.head_1);
  v(r.head_2);
}
void fields(RecordOf<ObservabilityUnetParams> auto& r, auto& v) {
  v(r.num_encoder_stages);
  v(r.encoder_stages);
  v(r.bottleneck);
  v(r.linear);
  v(r.head_1);
  v(r.head_2);
}
void fields(RecordOf<TitaNetParams> auto& r, auto& v) {
  v(r.mel_filterbank);
  v(r.encoder);
  v(r.attention_conv1);
  v(r.attention_norm);
  v(r.attention_conv2);
  v(r.pool_norm);
  v(r.projection);
}
void fields(RecordOf<AudioInsightCrnnNetwork> auto& r, auto& v) {
  v(r.config);
  v(r.params);
}
// Reads nothing, but the overload must exist: visiting a network instantiates TensorWalker for
// every variant alternative, this one included.
void fields(RecordOf<IdentityNetwork> auto&, auto&) {}
void fields(RecordOf<DfnNetwork> auto& r, auto& v) {
  v(r.config);
  v(r.params);
}
void fields(RecordOf<DfnVadNetwork> auto& r, auto& v) {
  v(r.config);
  v(r.params);
}
void fields(RecordOf<FastEnhancerNetwork> auto& r, auto& v) {
  v(r.config);
  v(r.params);
}
void fields(RecordOf<ObservabilityUnetNetwork> auto& r, auto& v) {
  v(r.config);
  v(r.params);
}
// This kind has no configuration record, so its payload starts with the parameters.
void fields(RecordOf<TitaNetNetwork> auto& r, auto& v) { v(r.params); }

// Here too unused_size must be read to keep the fields after it in place.
void fields(RecordOf<net::VadConfig> auto& r, auto& v) {
  v(r.unused_size);
  v(r.vad_channels);
  v(r.vad_kernel);
  v(r.vad_extra_convs);
  v(r.vad_lookahead);
}

// Calls fn(const Tensor&) for every tensor of a record, present optional ones included.
template <class F>
class TensorWalker {
 public:
  explicit TensorWalker(F& fn) : fn_(fn) {}
  template <class T>
  void operator()(const T& x) {
    // T is deduced from a const reference, so it carries no const and the exact comparison also
    // matches members of const records.
    if constexpr (std::is_same_v<T, lattix::Tensor>) {
      fn_(x);
    } else if constexpr (IsOptional<T>::value) {
      if (x) (*this)(*x);
    } else if constexpr (IsStdArray<T>::value) {
      for (const auto& e : x) (*this)(e);
    } else if constexpr (IsPair<T>::value || std::is_arithmetic_v<T> || std::is_enum_v<T>) {
      // no tensors
    } else {
      // Goes back through fields(), which calls this operator for each member. A new record type
      // without a fields() overload fails to compile here instead of being skipped.
      fields(x, *this);
    }
  }

 private:
  // Held by reference, so whatever fn accumulates, such as a running count, reaches the caller.
  F& fn_;
};

template <class Record, class F>
void for_each_record_tensor(const Record& record, F&& fn) {
  // Only the reference is removed. When F is a const std::function&, as in for_each_tensor, the
  // const stays and the walker's F& can bind to it.
  TensorWalker<std::remove_reference_t<F>> walker(fn);
  walker(record);
}

}  // namespace qel::model
