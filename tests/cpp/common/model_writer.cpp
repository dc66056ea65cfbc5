/*
 * Builds test models as raw bytes and loads them through a temporary file. A network record and a
 * metadata record are written field by field, wrapped in a Model section and a container, and then
 * read back by the engine's own loader. The records carry no field names, so the order of the
 * writer calls is the format itself, and a call moved or dropped shifts the fields behind it. The
 * identity helpers are the shortest route through the same chain.
 */
#include "common/model_writer.h"

#include <unistd.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace qel::testing {
namespace {

// The runner storage reads only hyper-parameters, so every part that may be left out is.
void absent(PayloadWriter& w, int count) {
  // Each absent tag is a single zero byte, so count must equal the number of optional fields at
  // that place in the record.
  for (int i = 0; i < count; ++i) w.tag(false);
}
void conv_norm_act(PayloadWriter& w) { w.conv2d_norm_act(false, false, false); }
void squeezed_gru(PayloadWriter& w) { w.squeezed_gru(0, false, 0); }
void head_config(PayloadWriter& w) { w.head_config(0, model::Activation::ReLU); }
void attention_pool(PayloadWriter& w) { w.attention_pool(0, false); }
// All six values are below 251, so each takes one byte.
void net_vad_config(PayloadWriter& w) { w.usizes({0, 1, 1, 1, 0, 0}); }

// Shared by the Dfn and DfnVad records, which both place it straight after their first tensor.
void encoder(PayloadWriter& w) {
  for (int i = 0; i < 6; ++i) conv_norm_act(w);
  w.grouped_linear(0);
  squeezed_gru(w);
}

// DfnVad writes it unconditionally, Dfn only when its detector head is present.
void vad_decoder(PayloadWriter& w) {
  conv_norm_act(w);
  w.wb(false).wb(false).usize(0);
  absent(w, 4);
}

// Integers take their shortest form: a rate of 16000 (0x3E80) becomes marker 251, then 0x80 and
// 0x3E, while a hop of 160 is the single byte 0xA0.
void stft(ByteWriter& w, const model::StftConfig& s) {
  w.varint(s.sample_rate).varint(s.fft_size).varint(s.window_size);
  w.varint(static_cast<std::uint32_t>(s.window)).varint(static_cast<std::uint32_t>(s.symmetry));
  w.varint(s.hop_size);
}

void duration(ByteWriter& w, const model::Duration& d) { w.duration(d.secs, d.nanos); }

// Each optional field is a tag, followed by its value only when the tag is 1; a tag that disagrees
// with what follows would misalign the rest.
void enhancement_options(ByteWriter& w, const MetadataSpec& m) {
  w.tag(m.default_level.has_value());
  if (m.default_level) w.f32(*m.default_level);
  w.tag(m.level_scale.has_value());
  if (m.level_scale) w.f32(*m.level_scale);
  w.tag(false);  // vad
  w.tag(m.mixer.has_value());
  if (m.mixer) {
    const model::DynamicOaConfig& x = *m.mixer;
    duration(w, x.smoothing_time);
    duration(w, x.min_speech_duration);
    duration(w, x.hold_duration);
    w.f32(x.vad_threshold_low_clip).f32(x.vad_threshold_max).f32(x.max_dry_wet);
    w.f32(x.routing_vad_threshold);
    duration(w, x.routing_duration);
  }
}

}  // namespace

// Writes the kind first and then that kind's fields. Shared slots make every tensor point at the
// first 16 bytes of the data region, so the region can stay small however many tensors a network
// has.
std::vector<std::uint8_t> network_bytes(model::NetworkKind kind, const NetworkSpec& n) {
  PayloadWriter w(PayloadWriter::Slots::Shared);
  w.varint(static_cast<std::uint32_t>(kind));
  switch (kind) {
    case model::NetworkKind::Identity:
      break;
    case model::NetworkKind::Dfn:
      // df_order is the fifth number. The raw byte and the varint after the list both come out as
      // one zero byte, but they are different field types.
      w.usizes({320, 160, 32, 96, n.df_order, 0, 0, 1, 1, 1, 1, 16}).u8(0).varint(0);
      w.usizes({16, 1, 1, 1, 1}).tag(false).tag(false).tag(n.dfn_detector_head);
      // The detector flag decides two places, this config and the decoder near the end of the
      // record; both must follow the same flag.
      if (n.dfn_detector_head) net_vad_config(w);
      w.tag(false);  // speaker fusion
      w.tensor();
      encoder(w);
      squeezed_gru(w);
      for (int i = 0; i < 8; ++i) conv_norm_act(w);
      squeezed_gru(w);
      conv_norm_act(w);
      w.grouped_linear(0).tag(n.dfn_detector_head);
      if (n.dfn_detector_head) vad_decoder(w);
      // tensor() returns a slot index and not the writer, so it can only end a chain.
      w.tag(false).tensor();
      break;
    case model::NetworkKind::DfnVad:
      // window_frames takes the fifth place, where the Dfn record has df_order.
      w.usizes({320, 160, 32, 96, n.window_frames, 0, 0, 1, 1, 1, 1, 16}).u8(0);
      w.usizes({16, 1, 1});
      net_vad_config(w);
      w.tensor();
      encoder(w);
      vad_decoder(w);
      break;
    case model::NetworkKind::FastEnhancer:
      // filter_taps is the eleventh number of the list.
      w.usizes({320, 4, 3, 2, 3, 1, 3, 0, 1, 0, n.filter_taps, 1, 4, 8, 8}).varint(0);
      w.varint(0);
      conv_norm_act(w);
      absent(w, 8);
      w.wb(false).wb(false);
      conv_norm_act(w);
      conv_norm_act(w);
      w.varint(0);
      absent(w, 8);
      w.varint(0);
      conv_norm_act(w);
      conv_norm_act(w);
      absent(w, 8);
      break;
    case model::NetworkKind::ObservabilityUnet:
      w.usizes({320, 0, 4, 3, 3, 0, 3, 7});
      head_config(w);
      head_config(w);
      w.varint(0);
      absent(w, 3);
      w.wb(false).bn().wb(false).bn().wb(false);
      attention_pool(w);
      attention_pool(w);
      break;
    case model::NetworkKind::AudioInsightCrnn:
      w.usizes({8, 4, 2, 4, 8, 3, 3, 4, 8, 2, 4, 1, 1, 1, 16, 3, 7});
      head_config(w);
      head_config(w);
      for (int i = 0; i < 6; ++i) w.wb(false).bn();
      w.gru(0);
      attention_pool(w);
      attention_pool(w);
      break;
    case model::NetworkKind::TitaNet:
      w.tensor();
      w.varint(0);
      absent(w, 5);
      w.wb(false).bn().wb(false).bn().wb(false);
      break;
  }
  // Returns a copy, since the writer and its buffer end with this function.
  return w.bytes();
}

// Only the two enhancement kinds and Vad write the lookahead; for the other kinds a value set in
// MetadataSpec has no effect.
std::vector<std::uint8_t> metadata_bytes(model::ModelKind kind, const MetadataSpec& m) {
  ByteWriter w;
  w.varint(static_cast<std::uint32_t>(kind));
  switch (kind) {
    case model::ModelKind::Enhancement:
      stft(w, m.stft);
      w.varint(m.lookahead);
      enhancement_options(w, m);
      break;
    case model::ModelKind::TseEnhancement:
      stft(w, m.stft);
      // The voiceprint length sits between the lookahead and the options, the only difference from
      // the Enhancement record.
      w.varint(m.lookahead).varint(m.voiceprint_len);
      enhancement_options(w, m);
      break;
    case model::ModelKind::Vad:
      stft(w, m.stft);
      // The durations are 0.1 s and 0.2 s. Each is a one-byte zero for the seconds, then marker
      // 252 and four bytes for the nanoseconds.
      w.varint(m.lookahead).f32(0.5f).duration(0, 100'000'000).duration(0, 200'000'000);
      break;
    case model::ModelKind::Analysis:
      stft(w, m.stft);
      w.varint(m.analysis_frames).varint(2).f32(0.3f).f32(0.3f).f32(0.4f).tag(false);
      break;
    case model::ModelKind::Identity:
      break;
    case model::ModelKind::Enrollment:
      stft(w, m.stft);
      w.usizes({m.enrollment_frames, 1, 2, 3});
      break;
  }
  return w.bytes();
}

std::vector<std::uint8_t> identity_section(std::string_view id) {
  return model_section(id, 0, 0, 0, network_bytes(model::NetworkKind::Identity),
                       metadata_bytes(model::ModelKind::Identity));
}

std::vector<std::uint8_t> enhancement_section(std::string_view id, const model::StftConfig& stft) {
  // Only the framing is given, so the lookahead is 0 and both levels and the mixer are absent.
  return model_section(id, 0, 0, 0, network_bytes(model::NetworkKind::Identity),
                       metadata_bytes(model::ModelKind::Enhancement, {.stft = stft}));
}

std::vector<std::uint8_t> container(const std::vector<std::uint8_t>& network,
                                    const std::vector<std::uint8_t>& metadata, std::string_view id,
                                    const ArenaSpec& arenas) {
  // The 64 zero bytes cover the shared 16-byte slot, so every tensor of these networks reads as
  // zeros.
  return build_container(
      {.section = model_section(id, arenas.linear, arenas.stack, arenas.heap, network, metadata),
       .data_region = std::vector<std::uint8_t>(64, 0)});
}

std::shared_ptr<const model::ModelStorage> load(const std::vector<std::uint8_t>& bytes) {
  const std::string path = write_temp_file(bytes);
  auto loaded = model::ModelStorage::from_file(path);
  ::unlink(path.c_str());
  // Checked after the file has been unlinked, so a model that fails to load leaves no temporary
  // file behind either.
  if (!loaded.ok()) throw std::runtime_error("test model did not load: " + loaded.error().message);
  return std::move(loaded.value());
}

// Metadata and network kinds are chosen independently, which lets a test pair any metadata with
// the small Identity network.
std::shared_ptr<const model::ModelStorage> load(model::ModelKind metadata,
                                                model::NetworkKind network, const MetadataSpec& m,
                                                const NetworkSpec& n) {
  return load(container(network_bytes(network, n), metadata_bytes(metadata, m)));
}

std::shared_ptr<const model::ModelStorage> identity_model() {
  // The Identity metadata record holds nothing but its kind, so no sample rate is written here.
  return load(model::ModelKind::Identity, model::NetworkKind::Identity);
}

std::shared_ptr<const model::ModelStorage> enhancement_identity_model(const MetadataSpec& m) {
  return load(model::ModelKind::Enhancement, model::NetworkKind::Identity, m);
}

}  // namespace qel::testing
