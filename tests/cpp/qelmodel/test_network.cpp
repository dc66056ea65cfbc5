// Network payloads: one record per network kind, decoded field by field.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/container_writer.h"
#include "qelmodel/model.h"

namespace qel::model {
namespace {

using testing::AlignedCopy;
using testing::PayloadWriter;

// Writes one payload for each network kind, loads it inside a container and checks the decoded
// fields. PayloadWriter gives each tensor a slot in the data region filled with that slot's own
// index, so the first float of a decoded tensor tells which written tensor it came from. Loaded
// keeps the buffer alive next to the model whose tensors point into it; the copy is declared
// before the model and therefore destroyed after it. The model starts out as an error until
// load_network fills it in.
struct Loaded {
  std::vector<std::uint8_t> bytes;
  std::unique_ptr<AlignedCopy> copy;
  Result<Model, Error> model = make_err(Error::decode("not loaded"));
};

// Puts the payload in front of identity metadata, so that only the network part varies. The result
// lives on the heap and owns the buffer, which keeps tensor addresses valid after the return.
std::unique_ptr<Loaded> load_network(const PayloadWriter& w) {
  auto out = std::make_unique<Loaded>();
  testing::ContainerSpec spec;
  spec.section = testing::model_section("net", 64, 64, 64, w.bytes(), testing::identity_metadata());
  // The data region must come from the same writer as the payload, because the tensor records
  // refer to slots in it.
  spec.data_region = w.data_region();
  out->bytes = testing::build_container(spec);
  out->copy = std::make_unique<AlignedCopy>(out->bytes);
  out->model = Model::from_slice(out->copy->span());
  return out;
}

// The slot a tensor refers to (every slot holds its own index).
float slot_of(const lattix::Tensor& t) { return t.len() == 0 ? -1.0f : t.data()[0]; }

void pair(PayloadWriter& w, std::uint64_t a, std::uint64_t b) { w.usize(a).usize(b); }

// Writes the VAD decoder parameters: one convolution block, two weight and bias pairs, then the
// number of extra blocks and the blocks themselves.
void vad_decoder(PayloadWriter& w, std::size_t extra) {
  w.conv2d_norm_act().wb().wb().usize(extra);
  for (std::size_t i = 0; i < 4; ++i) {
    // The array of extra blocks has a fixed length of four, and each entry carries a tag even when
    // absent. With extra = 2 the tags are 1, 1, 0, 0.
    w.tag(i < extra);
    if (i < extra) w.conv2d_norm_act();
  }
}

// Six convolution blocks, of which only the second has a pointwise part, then a grouped linear
// layer with one group and a one-layer GRU without an output layer. Both DFN payloads share this
// layout.
void dfn_encoder(PayloadWriter& w) {
  for (int i = 0; i < 6; ++i) w.conv2d_norm_act(i == 1, true);
  w.grouped_linear(1).squeezed_gru(1, false);
}

// The 99 lands in a field named unused_size and shows that it is still read from the payload.
// Callers pass the same extra count to vad_decoder, so configuration and parameters agree.
void net_vad_config(PayloadWriter& w, std::uint64_t extra) {
  w.usize(99).usize(16);
  pair(w, 3, 1);
  w.usize(extra).usize(1);
}

// Each flag switches on two places in the payload, the configuration entry and the matching
// parameters.
struct DfnOptions {
  bool vad = false;
  bool film = false;
};

// Writes the index, the whole configuration and then the parameters. The field order is the format
// itself: a value moved here shifts everything read after it.
void dfn_payload(PayloadWriter& w, DfnOptions o) {
  w.u8(2);
  // In order: fft_size, hop_size, erb_bands, df_bins, df_order, df_lookahead and conv_lookahead.
  w.usize(960).usize(480).usize(32).usize(96).usize(5).usize(2).usize(1);
  pair(w, 3, 3);
  pair(w, 1, 3);
  // conv_channels 64, separable, upsample index 0 (PixelShuffle), emb_hidden 256, then the
  // encoder, ERB and DF GRU layer counts 1, 2, 2 and a single linear group.
  w.usize(64).boolean(true).usize(0).usize(256).usize(1).usize(2).usize(2).usize(1);
  w.tag(true).usize(3);  // mask_activation Sigmoid
  w.tag(false);          // df_activation absent
  w.tag(o.vad);
  if (o.vad) net_vad_config(w, 2);
  w.tag(o.film);
  // Feature size 256 and speaker size 192 are always written once the entry is present; the hidden
  // size 128 has a tag of its own.
  if (o.film) w.usize(256).usize(192).tag(true).usize(128);
  w.tensor();  // erb_fb
  dfn_encoder(w);
  // The ERB decoder starts with a two-layer GRU that does have an output layer, unlike the GRU in
  // the encoder.
  w.squeezed_gru(2, true);
  // The eight blocks belong to the ERB decoder. The checks of the plain case pin skip3 before up3
  // and mask_out after skip0, ahead of the DF decoder.
  for (int i = 0; i < 8; ++i) w.conv2d_norm_act();
  // The DF decoder: a two-layer GRU without an output layer, one convolution block and a grouped
  // linear layer.
  w.squeezed_gru(2, false).conv2d_norm_act().grouped_linear(1);
  w.tag(o.vad);
  if (o.vad) vad_decoder(w, 2);
  w.tag(o.film);
  // The second layer has no bias and takes a single slot. Only erb_inv_fb follows, so that layer's
  // weight sits at slots - 2.
  if (o.film) w.wb().wb(false);
  w.tensor();  // erb_inv_fb
}

// One accepted network. The check also receives the writer, because some expected slots are
// counted back from the total number of slots.
struct NetworkCase {
  const char* name;
  std::function<void(PayloadWriter&)> write;
  NetworkKind kind;
  std::function<void(const ModelNetwork&, const PayloadWriter&)> check;
};

class NetworkKindTest : public ::testing::TestWithParam<NetworkCase> {};

// Runs the field checks of the case, then walks all tensors and compares each one's slot with a
// running counter. This catches swapped, repeated and skipped tensors even where a case does not
// name the field.
TEST_P(NetworkKindTest, DecodesAndEveryTensorIsVisitedInOrder) {
  const auto& c = GetParam();
  PayloadWriter w;
  c.write(w);
  auto loaded = load_network(w);
  // This is a reference into loaded, which must stay in scope for as long as the tensors are read.
  auto& m = loaded->model;
  ASSERT_TRUE(m.ok()) << m.error().message;
  // A wrong kind has to stop the test here, since the check below looks at the members of one
  // particular network type.
  ASSERT_EQ(m->network().kind(), c.kind);
  c.check(m->network(), w);

  // Each slot is referred to by exactly one tensor, in the order the payload was written.
  const std::uint8_t* lo = loaded->copy->data();
  const std::uint8_t* hi = lo + loaded->copy->size();
  std::size_t k = 0;
  for_each_tensor(m->network(), [&](const lattix::Tensor& t) {
    EXPECT_EQ(slot_of(t), static_cast<float>(k));
    const auto* p = reinterpret_cast<const std::uint8_t*>(t.data());
    EXPECT_TRUE(p >= lo && p + 4 * t.len() <= hi);
    EXPECT_TRUE(tensor_view_in_bounds(t));
    ++k;
  });
  // The walk alone would not notice tensors missing at the end; comparing the count with the slots
  // written does.
  EXPECT_EQ(k, w.slots());
}

// The case order does not follow the kind index. Each write lambda begins with its index byte: 1,
// 2, 2, 3, 4, 0, 5 and 6.
INSTANTIATE_TEST_SUITE_P(
    Kinds, NetworkKindTest,
    ::testing::Values(
        NetworkCase{"identity", [](PayloadWriter& w) { w.u8(1); }, NetworkKind::Identity,
                    [](const ModelNetwork& n, const PayloadWriter&) {
                      EXPECT_NE(n.get_if<IdentityNetwork>(), nullptr);
                      // Asking for a type other than the stored one gives null.
                      EXPECT_EQ(n.get_if<DfnNetwork>(), nullptr);
                    }},
        NetworkCase{"dfn_plain", [](PayloadWriter& w) { dfn_payload(w, {}); }, NetworkKind::Dfn,
                    [](const ModelNetwork& n, const PayloadWriter& w) {
                      const auto* d = n.get_if<DfnNetwork>();
                      ASSERT_NE(d, nullptr);
                      const auto& c = d->config;
                      EXPECT_EQ(c.fft_size, 960u);
                      EXPECT_EQ(c.hop_size, 480u);
                      EXPECT_EQ(c.erb_bands, 32u);
                      EXPECT_EQ(c.df_bins, 96u);
                      EXPECT_EQ(c.df_order, 5u);
                      EXPECT_EQ(c.df_lookahead, 2u);
                      EXPECT_EQ(c.conv_lookahead, 1u);
                      EXPECT_EQ(c.input_kernel, (SizePair{3, 3}));
                      EXPECT_EQ(c.conv_kernel, (SizePair{1, 3}));
                      EXPECT_EQ(c.conv_channels, 64u);
                      EXPECT_TRUE(c.separable);
                      EXPECT_EQ(c.upsample, UpsampleConv::PixelShuffle);
                      EXPECT_EQ(c.emb_hidden, 256u);
                      EXPECT_EQ(c.enc_gru_layers, 1u);
                      EXPECT_EQ(c.erb_gru_layers, 2u);
                      EXPECT_EQ(c.df_gru_layers, 2u);
                      EXPECT_EQ(c.linear_groups, 1u);
                      // The payload holds index 3, which maps to Sigmoid.
                      EXPECT_EQ(c.mask_activation, Activation::Sigmoid);
                      EXPECT_FALSE(c.df_activation.has_value());
                      EXPECT_FALSE(c.vad.has_value());
                      EXPECT_FALSE(c.speaker_fusion.has_value());
                      const auto& p = d->params;
                      EXPECT_EQ(slot_of(p.erb_fb), 0.0f);
                      // The inverse filterbank is written last, so it holds the highest slot
                      // whatever optional parts come before it.
                      EXPECT_EQ(slot_of(p.erb_inv_fb), static_cast<float>(w.slots() - 1));
                      EXPECT_FALSE(p.vad_decoder.has_value());
                      EXPECT_FALSE(p.film.has_value());
                      // erb_fb is slot 0; the encoder's first block follows (weight, bias,
                      // then four batch-norm tensors); only the second block has a pointwise.
                      EXPECT_EQ(slot_of(p.encoder.erb_in_conv.conv.weight), 1.0f);
                      EXPECT_FALSE(p.encoder.erb_in_conv.pointwise.has_value());
                      ASSERT_TRUE(p.encoder.erb_conv1.pointwise.has_value());
                      EXPECT_FALSE(p.encoder.erb_conv1.pointwise->bias.has_value());
                      // The first block fills slots 1 to 6, so this weight is 7 and its bias 8.
                      // The pointwise part has a weight only and takes 9, which leaves 10 to 13
                      // for the batch norm, with running_var last.
                      EXPECT_EQ(slot_of(p.encoder.erb_conv1.conv.weight), 7.0f);
                      EXPECT_EQ(slot_of(p.encoder.erb_conv1.pointwise->weight), 9.0f);
                      EXPECT_EQ(slot_of(p.encoder.erb_conv1.norm->running_var), 13.0f);
                      EXPECT_EQ(p.encoder.spec_embed.num_groups, 1u);
                      // Groups are a fixed array of optionals: num_groups tells how many are in
                      // use and the entries behind them stay empty.
                      EXPECT_TRUE(p.encoder.spec_embed.groups[0].has_value());
                      EXPECT_FALSE(p.encoder.spec_embed.groups[1].has_value());
                      EXPECT_EQ(p.encoder.embed_gru.gru.num_layers, 1u);
                      EXPECT_TRUE(p.encoder.embed_gru.gru.layers[0].has_value());
                      // The GRU layers follow the same pattern, with one layer present and the
                      // next entry empty.
                      EXPECT_FALSE(p.encoder.embed_gru.gru.layers[1].has_value());
                      EXPECT_FALSE(p.encoder.embed_gru.output.has_value());
                      EXPECT_TRUE(p.erb_decoder.gru.output.has_value());
                      EXPECT_TRUE(p.erb_decoder.gru.gru.layers[1].has_value());
                      // From here on only the relative order is checked, which spares counting
                      // absolute slots through the long decoder.
                      EXPECT_LT(slot_of(p.erb_decoder.skip3.conv.weight),
                                slot_of(p.erb_decoder.up3.conv.weight));
                      EXPECT_LT(slot_of(p.erb_decoder.skip0.conv.weight),
                                slot_of(p.erb_decoder.mask_out.conv.weight));
                      EXPECT_LT(slot_of(p.erb_decoder.mask_out.conv.weight),
                                slot_of(p.df_decoder.gru.input.groups[0]->weight));
                    }},
        NetworkCase{"dfn_with_vad_and_film",
                    [](PayloadWriter& w) {
                      dfn_payload(w, {true, true});
                    },
                    NetworkKind::Dfn,
                    [](const ModelNetwork& n, const PayloadWriter& w) {
                      const auto* d = n.get_if<DfnNetwork>();
                      ASSERT_NE(d, nullptr);
                      ASSERT_TRUE(d->config.vad.has_value());
                      EXPECT_EQ(d->config.vad->unused_size, 99u);
                      EXPECT_EQ(d->config.vad->vad_channels, 16u);
                      EXPECT_EQ(d->config.vad->vad_kernel, (SizePair{3, 1}));
                      EXPECT_EQ(d->config.vad->vad_extra_convs, 2u);
                      EXPECT_EQ(d->config.vad->vad_lookahead, 1u);
                      ASSERT_TRUE(d->config.speaker_fusion.has_value());
                      EXPECT_EQ(d->config.speaker_fusion->feature_size, 256u);
                      EXPECT_EQ(d->config.speaker_fusion->speaker_size, 192u);
                      EXPECT_EQ(d->config.speaker_fusion->hidden_size, 128u);
                      ASSERT_TRUE(d->params.vad_decoder.has_value());
                      EXPECT_EQ(d->params.vad_decoder->num_extra_convs, 2u);
                      EXPECT_TRUE(d->params.vad_decoder->convs[1].has_value());
                      // With two extra blocks written, entries 0 and 1 are filled and entry 2 is
                      // the first empty one.
                      EXPECT_FALSE(d->params.vad_decoder->convs[2].has_value());
                      ASSERT_TRUE(d->params.film.has_value());
                      EXPECT_TRUE(d->params.film->first.bias.has_value());
                      EXPECT_FALSE(d->params.film->second.bias.has_value());
                      EXPECT_EQ(slot_of(d->params.film->second.weight),
                                static_cast<float>(w.slots() - 2));
                    }},
        NetworkCase{"dfn_vad",
                    [](PayloadWriter& w) {
                      w.u8(3);
                      w.usize(512).usize(256).usize(24).usize(64).usize(4).usize(1).usize(1);
                      pair(w, 2, 3);
                      pair(w, 1, 3);
                      // Shorter than the full DFN configuration: after the channels and the
                      // separable flag come emb_hidden 128, one more size and linear_groups 2,
                      // with no upsample index and no activations.
                      w.usize(32).boolean(false).usize(128).usize(1).usize(2);
                      // The VAD settings are mandatory for this kind, so no option tag precedes
                      // them; the decoder parameters below have none either.
                      net_vad_config(w, 1);
                      // The filterbank comes first, as in the full network, but nothing follows
                      // the VAD decoder: this kind has no inverse filterbank.
                      w.tensor();
                      dfn_encoder(w);
                      vad_decoder(w, 1);
                    },
                    NetworkKind::DfnVad,
                    [](const ModelNetwork& n, const PayloadWriter&) {
                      const auto* d = n.get_if<DfnVadNetwork>();
                      ASSERT_NE(d, nullptr);
                      const auto& c = d->config;
                      EXPECT_EQ(c.fft_size, 512u);
                      EXPECT_EQ(c.window_frames, 4u);
                      EXPECT_EQ(c.lookahead_frames, 1u);
                      EXPECT_EQ(c.input_kernel, (SizePair{2, 3}));
                      EXPECT_FALSE(c.separable);
                      EXPECT_EQ(c.emb_hidden, 128u);
                      EXPECT_EQ(c.linear_groups, 2u);
                      EXPECT_EQ(c.vad.vad_extra_convs, 1u);
                      EXPECT_EQ(slot_of(d->params.erb_fb), 0.0f);
                      EXPECT_TRUE(d->params.vad_decoder.convs[0].has_value());
                      EXPECT_FALSE(d->params.vad_decoder.convs[1].has_value());
                    }},
        NetworkCase{"fast_enhancer",
                    [](PayloadWriter& w) {
                      w.u8(4);
                      // Fifteen sizes in the order in which the check below reads them. The counts
                      // among them, 3 encoder layers, 1 rnnformer block and 2 decoder layers, are
                      // written again with the parameters and have to match there.
                      for (std::uint64_t v : {512, 24, 8, 4, 3, 2, 3, 1, 3, 1, 3, 1, 16, 32, 48})
                        w.usize(v);
                      w.usize(4);  // SiLU
                      // The encoder layer count precedes a single convolution block, and the
                      // optional layers come after both.
                      w.usize(3).conv2d_norm_act();
                      for (int i = 0; i < 8; ++i) {
                        // Eight tagged entries are written whatever the count is: three present,
                        // five absent.
                        w.tag(i < 3);
                        if (i < 3) w.conv2d_norm_act();
                      }
                      // Two weight and bias pairs for the frequency projections in and out, then
                      // two convolution blocks that precede the rnnformer blocks.
                      w.wb().wb().conv2d_norm_act().conv2d_norm_act();
                      w.usize(1);
                      for (int i = 0; i < 8; ++i) {
                        w.tag(i < 1);
                        // An rnnformer block is a one-layer GRU and four linear-style pairs; the
                        // last, linear_2, has no bias.
                        if (i < 1) w.gru(1).wb().wb().wb().wb(false);
                      }
                      // The decoder layer count, then output_merge and output_upsampler. The
                      // upsampler is written without a norm, which exercises the absent case of
                      // that option.
                      w.usize(2).conv2d_norm_act().conv2d_norm_act(false, false);
                      for (int i = 0; i < 8; ++i) {
                        w.tag(i < 2);
                        // Unlike an encoder layer, each decoder layer consists of two convolution
                        // blocks.
                        if (i < 2) w.conv2d_norm_act().conv2d_norm_act();
                      }
                    },
                    NetworkKind::FastEnhancer,
                    [](const ModelNetwork& n, const PayloadWriter&) {
                      const auto* f = n.get_if<FastEnhancerNetwork>();
                      ASSERT_NE(f, nullptr);
                      const auto& c = f->config;
                      EXPECT_EQ(c.fft_size, 512u);
                      EXPECT_EQ(c.channels, 24u);
                      EXPECT_EQ(c.stem_kernel, 8u);
                      EXPECT_EQ(c.stem_stride, 4u);
                      EXPECT_EQ(c.decoder_kernel, 3u);
                      EXPECT_EQ(c.decoder_layers, 2u);
                      EXPECT_EQ(c.encoder_kernel, 3u);
                      EXPECT_EQ(c.lookahead_frames, 1u);
                      EXPECT_EQ(c.encoder_layers, 3u);
                      EXPECT_EQ(c.lookahead_layers, 1u);
                      EXPECT_EQ(c.filter_taps, 3u);
                      EXPECT_EQ(c.rnnformer_blocks, 1u);
                      EXPECT_EQ(c.rnnformer_channels, 16u);
                      EXPECT_EQ(c.rnnformer_freq, 32u);
                      EXPECT_EQ(c.freq_hidden, 48u);
                      EXPECT_EQ(c.activation, Activation::SiLU);
                      const auto& p = f->params;
                      EXPECT_EQ(p.num_encoder_layers, 3u);
                      EXPECT_TRUE(p.encoder_layers[2].has_value());
                      EXPECT_FALSE(p.encoder_layers[3].has_value());
                      EXPECT_EQ(p.num_rnnformer_blocks, 1u);
                      ASSERT_TRUE(p.rnnformer_blocks[0].has_value());
                      EXPECT_FALSE(p.rnnformer_blocks[0]->linear_2.bias.has_value());
                      EXPECT_FALSE(p.rnnformer_blocks[1].has_value());
                      EXPECT_EQ(p.num_decoder_layers, 2u);
                      EXPECT_FALSE(p.output_upsampler.norm.has_value());
                      EXPECT_TRUE(p.decoder_layers[1].has_value());
                      EXPECT_FALSE(p.decoder_layers[2].has_value());
                      EXPECT_LT(slot_of(p.rnnformer_freq_in.weight),
                                slot_of(p.rnnformer_freq_out.weight));
                      // Shows that the projections around the rnnformer are stored ahead of its
                      // blocks, not after them.
                      EXPECT_LT(slot_of(p.rnnformer_conv_out.conv.weight),
                                slot_of(p.rnnformer_blocks[0]->gru.layers[0]->weight_ih));
                      EXPECT_LT(slot_of(p.output_merge.conv.weight),
                                slot_of(p.output_upsampler.conv.weight));
                    }},
        NetworkCase{"audio_insight_crnn",
                    [](PayloadWriter& w) {
                      w.u8(0);
                      w.usize(100).usize(50).usize(8).usize(16).usize(32);
                      // Four pairs in a row, with pool_1 second and pool_3 last; their values
                      // differ so that a shifted read is noticed.
                      pair(w, 3, 3);
                      pair(w, 50, 32);
                      pair(w, 25, 8);
                      pair(w, 5, 2);
                      // Two GRU layers of 64 units, then 3 and 7 outputs for the two heads.
                      w.usize(2).usize(64).usize(3).usize(7);
                      // The argument is the number of hidden layers in a head. It has to match the
                      // attention_pool calls below, which write the parameters of the same two
                      // heads.
                      w.head_config(1).head_config(0);
                      for (int i = 0; i < 6; ++i) w.wb().bn();
                      // Two layers again, as in the configuration above.
                      w.gru(2);
                      w.attention_pool(1).attention_pool(0);
                    },
                    NetworkKind::AudioInsightCrnn,
                    [](const ModelNetwork& n, const PayloadWriter&) {
                      const auto* a = n.get_if<AudioInsightCrnnNetwork>();
                      ASSERT_NE(a, nullptr);
                      const auto& c = a->config;
                      EXPECT_EQ(c.segment_length, 100u);
                      EXPECT_EQ(c.segment_hop, 50u);
                      EXPECT_EQ(c.channels_3, 32u);
                      EXPECT_EQ(c.pool_1, (SizePair{50, 32}));
                      EXPECT_EQ(c.pool_3, (SizePair{5, 2}));
                      EXPECT_EQ(c.gru_layers, 2u);
                      EXPECT_EQ(c.gru_hidden, 64u);
                      EXPECT_EQ(c.head_1_outputs, 3u);
                      EXPECT_EQ(c.head_2_outputs, 7u);
                      EXPECT_EQ(c.head_1.hidden_sizes[0], 16u);
                      EXPECT_FALSE(c.head_1.hidden_sizes[1].has_value());
                      EXPECT_EQ(c.head_1.hidden_activation, Activation::ReLU);
                      EXPECT_EQ(c.head_1.output_activation, Activation::Sigmoid);
                      EXPECT_EQ(c.head_1.temperature, 1.0f);
                      EXPECT_FALSE(c.head_2.hidden_sizes[0].has_value());
                      const auto& p = a->params;
                      EXPECT_EQ(slot_of(p.frame_encoder.blocks[0].conv.weight), 0.0f);
                      // Each of the six blocks takes six slots: weight, bias and four batch-norm
                      // tensors. That makes 36 in all, so the last tensor of the last block is
                      // slot 35.
                      EXPECT_EQ(slot_of(p.frame_encoder.blocks[5].norm.running_var), 35.0f);
                      EXPECT_EQ(p.gru.num_layers, 2u);
                      EXPECT_TRUE(p.head_1.norm_weight.has_value());
                      EXPECT_EQ(p.head_1.num_hidden, 1u);
                      EXPECT_TRUE(p.head_1.hidden[0].has_value());
                      EXPECT_FALSE(p.head_2.hidden[0].has_value());
                    }},
        NetworkCase{"observability_unet",
                    [](PayloadWriter& w) {
                      w.u8(5);
                      w.usize(512).usize(0).usize(8);
                      pair(w, 3, 3);
                      w.usize(2).usize(3).usize(7);
                      w.head_config(0).head_config(2);
                      // The stage count is repeated in front of the parameters. Three tagged
                      // entries follow, and with a count of 2 the last one is absent.
                      w.usize(2);
                      for (int i = 0; i < 3; ++i) {
                        w.tag(i < 2);
                        if (i < 2) w.wb().bn().wb().bn();
                      }
                      w.wb().bn().wb().bn();  // bottleneck
                      w.wb();                 // linear
                      w.attention_pool(0).attention_pool(2);
                    },
                    NetworkKind::ObservabilityUnet,
                    [](const ModelNetwork& n, const PayloadWriter&) {
                      const auto* u = n.get_if<ObservabilityUnetNetwork>();
                      ASSERT_NE(u, nullptr);
                      EXPECT_EQ(u->config.fft_size, 512u);
                      EXPECT_EQ(u->config.base_channels, 8u);
                      EXPECT_EQ(u->config.conv_kernel, (SizePair{3, 3}));
                      EXPECT_EQ(u->config.encoder_stages, 2u);
                      EXPECT_EQ(u->config.head_2_outputs, 7u);
                      EXPECT_EQ(u->config.head_2.hidden_sizes[1], 32u);
                      EXPECT_EQ(u->params.num_encoder_stages, 2u);
                      EXPECT_TRUE(u->params.encoder_stages[1].has_value());
                      EXPECT_FALSE(u->params.encoder_stages[2].has_value());
                      // A stage is two convolutions with batch norm, 2 * (2 + 4) = 12 slots. Two
                      // stages fill 0 to 23, the bottleneck starts at 24 and, being the same size,
                      // ends just before the linear layer at 36.
                      EXPECT_EQ(slot_of(u->params.bottleneck.conv1.weight), 24.0f);
                      EXPECT_EQ(slot_of(u->params.linear.weight), 36.0f);
                      EXPECT_TRUE(u->params.head_2.hidden[1].has_value());
                    }},
        NetworkCase{"titanet",
                    [](PayloadWriter& w) {
                      w.u8(6);
                      // This kind has no configuration: the filterbank tensor follows the index
                      // directly.
                      w.tensor();
                      w.usize(5);
                      for (int b = 0; b < 5; ++b) {
                        // The first and last of the five blocks hold one convolution block, the
                        // three in the middle hold three.
                        w.tag(true).usize(b == 0 || b == 4 ? 1 : 3);
                        for (int j = 0; j < 3; ++j) {
                          // Selects the entries in use: for block 0 only j = 0, for block 2 all of
                          // j = 0, 1 and 2. This has to agree with the count written just above.
                          const bool used = j == 0 || (b != 0 && b != 4);
                          w.tag(used);
                          // The depthwise convolution comes first and has no bias, so a used entry
                          // takes 1 + 2 + 4 = 7 slots.
                          if (used) w.wb(false).wb().bn();
                        }
                        w.wb().wb();
                        // Only the middle blocks, 1 to 3, have a residual branch; the outer two
                        // write an absent tag.
                        const bool residual = b >= 1 && b <= 3;
                        w.tag(residual);
                        if (residual) w.wb().bn();
                      }
                      w.wb().bn().wb().bn().wb();
                    },
                    NetworkKind::TitaNet,
                    [](const ModelNetwork& n, const PayloadWriter& w) {
                      const auto* t = n.get_if<TitaNetNetwork>();
                      ASSERT_NE(t, nullptr);
                      const auto& p = t->params;
                      EXPECT_EQ(slot_of(p.mel_filterbank), 0.0f);
                      EXPECT_EQ(p.encoder.num_blocks, 5u);
                      ASSERT_TRUE(p.encoder.blocks[0].has_value());
                      EXPECT_EQ(p.encoder.blocks[0]->num_conv_blocks, 1u);
                      EXPECT_FALSE(p.encoder.blocks[0]->conv_blocks[1].has_value());
                      EXPECT_FALSE(p.encoder.blocks[0]->residual.has_value());
                      ASSERT_TRUE(p.encoder.blocks[2].has_value());
                      EXPECT_TRUE(p.encoder.blocks[2]->conv_blocks[2].has_value());
                      EXPECT_FALSE(p.encoder.blocks[2]->conv_blocks[0]->depthwise.bias);
                      EXPECT_TRUE(p.encoder.blocks[2]->residual.has_value());
                      EXPECT_FALSE(p.encoder.blocks[4]->residual.has_value());
                      EXPECT_EQ(slot_of(p.projection.weight), static_cast<float>(w.slots() - 2));
                      // Counted from the end: the projection takes the last two slots and the four
                      // batch-norm tensors of pool_norm come just before it, so its weight is at
                      // slots - 6.
                      EXPECT_EQ(slot_of(p.pool_norm.weight), static_cast<float>(w.slots() - 6));
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

// An identity network has nothing after its index. If decoding took the second byte too, the
// metadata would start at its proper index and the load would succeed, so the decode error proves
// that it stops after one byte.
TEST(Network, IdentityIsExactlyOneByte) {
  PayloadWriter w;
  w.u8(1).u8(1);  // index 1 followed by one more byte
  testing::ContainerSpec spec;
  auto net = w.bytes();
  spec.section = testing::model_section("net", 0, 0, 0, net, testing::identity_metadata());
  testing::AlignedCopy copy(testing::build_container(spec));
  // The extra byte is read as the metadata index (1, TseEnhancement) and the section runs out.
  auto m = Model::from_slice(copy.span());
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind, ErrorKind::Decode);
}

struct RejectCase {
  const char* name;
  std::function<void(PayloadWriter&)> write;
  const char* message_part;  // expected in the error message
};

class NetworkRejectTest : public ::testing::TestWithParam<RejectCase> {};

// All rejects share the same error kind, so the message is searched for the name of the refused
// item. A payload that failed earlier for another reason would not pass.
TEST_P(NetworkRejectTest, FailsTheLoadAsDecode) {
  PayloadWriter w;
  GetParam().write(w);
  auto loaded = load_network(w);
  ASSERT_FALSE(loaded->model.ok());
  EXPECT_EQ(loaded->model.error().kind, ErrorKind::Decode);
  EXPECT_NE(loaded->model.error().message.find(GetParam().message_part), std::string::npos)
      << loaded->model.error().message;
}

// Each payload is valid up to its last value, which is the bad one. The filler sizes of 1 only
// bring the reader to that position.
INSTANTIATE_TEST_SUITE_P(Rejects, NetworkRejectTest,
                         ::testing::Values(RejectCase{"network_index_7",
                                                      [](PayloadWriter& w) { w.u8(7); },
                                                      "ModelNetwork"},
                                           RejectCase{"activation_index_7",
                                                      [](PayloadWriter& w) {
                                                        w.u8(4);
                                                        // These are the fifteen sizes of the fast_enhancer
                                                        // layout; the activation index comes right after
                                                        // them.
                                                        for (int i = 0; i < 15; ++i) w.usize(1);
                                                        w.usize(7);
                                                      },
                                                      "Activation"},
                                           RejectCase{"upsample_index_2",
                                                      [](PayloadWriter& w) {
                                                        w.u8(2);
                                                        for (int i = 0; i < 7; ++i) w.usize(1);
                                                        pair(w, 1, 1);
                                                        pair(w, 1, 1);
                                                        // The channels and the separable flag are valid, so
                                                        // the refusal falls on the upsample index 2.
                                                        w.usize(1).boolean(false).usize(2);
                                                      },
                                                      "UpsampleConv"},
                                           RejectCase{"separable_bool_2",
                                                      [](PayloadWriter& w) {
                                                        w.u8(3);
                                                        for (int i = 0; i < 7; ++i) w.usize(1);
                                                        pair(w, 1, 1);
                                                        pair(w, 1, 1);
                                                        // The separable flag is written as a raw byte
                                                        // because a bool has only the encodings 0 and 1.
                                                        w.usize(1).u8(2);
                                                      },
                                                      "bool"},
                                           RejectCase{"gru_layer_tag_2",
                                                      [](PayloadWriter& w) {
                                                        // The bad tag lies deep in the parameters, so a
                                                        // complete audio_insight_crnn configuration and all
                                                        // six convolution blocks have to be written first.
                                                        w.u8(0);
                                                        for (int i = 0; i < 5; ++i) w.usize(1);
                                                        for (int i = 0; i < 4; ++i) pair(w, 1, 1);
                                                        for (int i = 0; i < 4; ++i) w.usize(1);
                                                        w.head_config(0).head_config(0);
                                                        for (int i = 0; i < 6; ++i) w.wb().bn();
                                                        // Layer count 1, a present tag with one layer, then
                                                        // 2 where the tag of the second entry belongs. That
                                                        // tag is read even though the count says one layer.
                                                        w.usize(1).u8(1).gru_layer().u8(2);
                                                      },
                                                      "option tag"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A view fits when its farthest element, the sum of (dim - 1) * stride over the active dimensions,
// has an index below the length. Shapes fill the four entries from the right, so a two-dimensional
// view uses the last two.
TEST(Network, TensorViewInBounds) {
  const float data[12] = {};
  using lattix::Shape;
  auto t = [&](std::size_t len, std::size_t ndim, std::array<std::size_t, 4> dims,
               std::array<std::size_t, 4> strides) {
    Shape s;
    s.ndim = ndim;
    s.dims = dims;
    s.strides = strides;
    return lattix::Tensor::borrowed(data, len, s);
  };
  // The farthest index is 2 * 4 + 3 * 1 = 11, just inside 12 elements; with a length of 11 the
  // same shape is refused below.
  EXPECT_TRUE(tensor_view_in_bounds(t(12, 2, {1, 1, 3, 4}, {12, 12, 4, 1})));
  // Swapped strides reach the same element, 3 * 1 + 2 * 4 = 11, so the check cannot assume that
  // strides decrease.
  EXPECT_TRUE(tensor_view_in_bounds(t(12, 2, {1, 1, 4, 3}, {12, 12, 1, 4})));  // transposed
  EXPECT_FALSE(tensor_view_in_bounds(t(11, 2, {1, 1, 3, 4}, {12, 12, 4, 1})));
  // A dimension of 0 means that no element is read, so even an empty buffer is enough.
  EXPECT_TRUE(tensor_view_in_bounds(t(0, 1, {1, 1, 1, 0}, {0, 0, 0, 1})));
  // A single element needs index 0, which a length of 0 does not offer.
  EXPECT_FALSE(tensor_view_in_bounds(t(0, 1, {1, 1, 1, 1}, {1, 1, 1, 1})));
  // inactive leading entries are not looked at
  EXPECT_TRUE(tensor_view_in_bounds(t(4, 1, {9, 9, 9, 4}, {99, 99, 99, 1})));
  // The offsets here exceed what size_t can hold. The view has to be reported as out of bounds,
  // not accepted through a wrapped sum.
  EXPECT_FALSE(tensor_view_in_bounds(t(12, 2, {1, 1, 2, SIZE_MAX}, {1, 1, SIZE_MAX, 2})));
  // A shape without active dimensions is refused even though the buffer has 12 elements.
  EXPECT_FALSE(tensor_view_in_bounds(t(12, 0, {1, 1, 1, 1}, {1, 1, 1, 1})));
}

}  // namespace
}  // namespace qel::model
