/*
 * Formats the configuration of three network kinds as one line of text and sums the element counts
 * of a network's tensors. The public function finds the payload by type and hands it to a describe
 * overload, which fills a Fields accumulator one entry at a time. The print order is set here
 * alone and is independent of the stored order in network_layout.h, so changing it does not affect
 * decoding.
 */
#include "qelmodel/network_describe.h"

#include "lattix/ops/ops.h"

namespace qel::model {

namespace {

// Appends the pieces; plain operator+ chains trip a false -Wrestrict in GCC 12.
template <class... P>
std::string cat(const P&... pieces) {
  // The fold appends left to right. Pieces must be strings or C strings, so callers convert
  // numbers with std::to_string first.
  std::string s;
  (s.append(pieces), ...);
  return s;
}

// Collects "name value" pairs. The separator is written before a pair and only when text is
// already there, so a single entry has no comma: sizes 512 and 256 give "fft_size 512, hop_size
// 256".
struct Fields {
  std::string out;
  void add(const char* name, const std::string& value) {
    if (!out.empty()) out += ", ";
    out += name;
    out += ' ';
    out += value;
  }
  void add(const char* name, std::size_t v) { add(name, std::to_string(v)); }
  void add(const char* name, SizePair p) {
    add(name, cat("(", std::to_string(p.first), ", ", std::to_string(p.second), ")"));
  }
  // A bare string literal as value would pick this overload, since pointer to bool is a standard
  // conversion and beats the one to std::string. Callers therefore wrap literals in std::string.
  void add(const char* name, bool b) { add(name, std::string(b ? "true" : "false")); }
  // Prints the text in absent when no activation is stored.
  void add(const char* name, const std::optional<Activation>& a, const char* absent) {
    add(name, std::string(a ? lattix::activation_name(*a) : absent));
  }
};

// Nested as a single value inside the two DFN descriptions, so its parts are separated by spaces
// rather than by the commas that divide fields.
std::string describe(const lattix::VadConfig& v) {
  return cat("channels ", std::to_string(v.vad_channels), " kernel (",
             std::to_string(v.vad_kernel.first), ", ", std::to_string(v.vad_kernel.second),
             ") extra convs ", std::to_string(v.vad_extra_convs));
}

std::string describe(const DfnNetwork& n) {
  const DeepFilterNetConfig& c = n.config;
  Fields f;
  f.add("fft_size", c.fft_size);
  f.add("hop_size", c.hop_size);
  f.add("erb_bands", c.erb_bands);
  f.add("df_bins", c.df_bins);
  f.add("df_order", c.df_order);
  f.add("df_lookahead", c.df_lookahead);
  f.add("conv_lookahead", c.conv_lookahead);
  f.add("input_kernel", c.input_kernel);
  f.add("conv_kernel", c.conv_kernel);
  f.add("conv_channels", c.conv_channels);
  f.add("separable", c.separable);
  // Anything but PixelShuffle prints as transposed, so a further enumerator would need its own
  // case here.
  f.add("upsample",
        std::string(c.upsample == UpsampleConv::PixelShuffle ? "pixel shuffle" : "transposed"));
  f.add("emb_hidden", c.emb_hidden);
  // Three layer counts share one entry in the order encoder, ERB, DF: 1, 2 and 3 print as "1/2/3".
  f.add("gru_layers", cat(std::to_string(c.enc_gru_layers), "/", std::to_string(c.erb_gru_layers),
                          "/", std::to_string(c.df_gru_layers)));
  f.add("linear_groups", c.linear_groups);
  f.add("mask_activation", c.mask_activation, "Sigmoid (default)");
  f.add("df_activation", c.df_activation, "Tanh (default)");
  f.add("vad", c.vad ? describe(*c.vad) : std::string("none"));
  // The hidden part appears only when that size is set: "D 512 S 192" without it, "D 512 S 192
  // hidden 256" with it.
  if (c.speaker_fusion) {
    const SpeakerFusionConfig& s = *c.speaker_fusion;
    f.add("speaker_fusion",
          cat("D ", std::to_string(s.feature_size), " S ", std::to_string(s.speaker_size),
              s.hidden_size ? cat(" hidden ", std::to_string(*s.hidden_size)) : std::string()));
  } else {
    f.add("speaker_fusion", std::string("none"));
  }
  return f.out;
}

std::string describe(const DfnVadNetwork& n) {
  const DfnVadConfig& c = n.config;
  Fields f;
  f.add("fft_size", c.fft_size);
  f.add("hop_size", c.hop_size);
  f.add("erb_bands", c.erb_bands);
  f.add("df_bins", c.df_bins);
  f.add("window_frames", c.window_frames);
  f.add("lookahead_frames", c.lookahead_frames);
  f.add("conv_lookahead", c.conv_lookahead);
  f.add("input_kernel", c.input_kernel);
  f.add("conv_kernel", c.conv_kernel);
  f.add("conv_channels", c.conv_channels);
  f.add("separable", c.separable);
  f.add("emb_hidden", c.emb_hidden);
  f.add("gru_layers", c.enc_gru_layers);
  f.add("linear_groups", c.linear_groups);
  // Unlike in DfnNetwork, the vad record is not optional here, so there is no "none" case.
  f.add("vad", describe(c.vad));
  return f.out;
}

std::string describe(const FastEnhancerNetwork& n) {
  const FastEnhancerConfig& c = n.config;
  Fields f;
  f.add("fft_size", c.fft_size);
  f.add("channels", c.channels);
  f.add("stem_kernel", c.stem_kernel);
  f.add("stem_stride", c.stem_stride);
  f.add("encoder_layers", c.encoder_layers);
  f.add("encoder_kernel", c.encoder_kernel);
  f.add("lookahead_layers", c.lookahead_layers);
  f.add("lookahead_frames", c.lookahead_frames);
  f.add("decoder_layers", c.decoder_layers);
  f.add("decoder_kernel", c.decoder_kernel);
  f.add("filter_taps", c.filter_taps);
  f.add("rnnformer_blocks", c.rnnformer_blocks);
  f.add("rnnformer_channels", c.rnnformer_channels);
  f.add("rnnformer_freq", c.rnnformer_freq);
  f.add("freq_hidden", c.freq_hidden);
  f.add("activation", std::string(lattix::activation_name(c.activation)));
  return f.out;
}

}  // namespace

// The network holds one payload, so at most one of these lookups succeeds and their order does not
// matter.
std::string describe_network_config(const ModelNetwork& network) {
  if (const auto* dfn = network.get_if<DfnNetwork>()) return describe(*dfn);
  if (const auto* vad = network.get_if<DfnVadNetwork>()) return describe(*vad);
  if (const auto* fe = network.get_if<FastEnhancerNetwork>()) return describe(*fe);
  return {};
}

// Counts by shape, once per field visited: two fields that refer to the same bytes are both
// counted.
std::uint64_t network_weight_count(const ModelNetwork& network) {
  std::uint64_t count = 0;
  for_each_tensor(network, [&](const lattix::Tensor& t) { count += t.shape().numel(); });
  return count;
}

}  // namespace qel::model
