// Small, valid models of every metadata and network kind for the runner, pipeline, processor and
// C interface tests, and their loading the way the engine does it (a read-only file map).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/container_writer.h"
#include "qelmodel/metadata.h"
#include "qelmodel/model_storage.h"
#include "qelmodel/network.h"

namespace qel::testing {

// Network hyper-parameters the runner storage reads.
struct NetworkSpec {
  std::uint64_t df_order = 2;       // Dfn
  std::uint64_t filter_taps = 3;    // FastEnhancer
  std::uint64_t window_frames = 4;  // DfnVad
  bool dfn_detector_head = false;   // Dfn VAD config and decoder present
};

// The network record of `kind`: every optional part absent, every tensor referring to the
// first four floats of the data region.
std::vector<std::uint8_t> network_bytes(model::NetworkKind kind, const NetworkSpec& n = {});

// A periodic Hann framing, the only window a container carries.
inline model::StftConfig periodic_hann(std::uint32_t sample_rate, std::size_t fft_size,
                                       std::size_t window_size, std::size_t hop_size) {
  return {.sample_rate = sample_rate,
          .fft_size = fft_size,
          .window_size = window_size,
          .window = model::WindowType::Hann,
          .symmetry = model::WindowSymmetry::Periodic,
          .hop_size = hop_size};
}

// Every member has a default, so that designated initializers may leave any of them out.
struct MetadataSpec {
  model::StftConfig stft = periodic_hann(16000, 320, 320, 160);
  std::uint64_t lookahead = 0;
  std::optional<float> default_level{};
  std::optional<float> level_scale{};
  std::optional<model::DynamicOaConfig> mixer{};
  std::uint64_t voiceprint_len = 192;
  std::uint64_t analysis_frames = 10;
  std::uint64_t enrollment_frames = 12;
};

// The metadata record of `kind`; the fields MetadataSpec does not name hold fixed values.
std::vector<std::uint8_t> metadata_bytes(model::ModelKind kind, const MetadataSpec& m = {});

// Model sections with the Identity network and no arena: Identity metadata, or Enhancement
// metadata framed by `stft` with every optional field absent.
std::vector<std::uint8_t> identity_section(std::string_view id = "identity");
std::vector<std::uint8_t> enhancement_section(std::string_view id, const model::StftConfig& stft);

struct ArenaSpec {
  std::uint64_t linear = 0, stack = 0, heap = 0;
};

// A whole container: the Model section, then 64 zero bytes of data region.
std::vector<std::uint8_t> container(const std::vector<std::uint8_t>& network,
                                    const std::vector<std::uint8_t>& metadata,
                                    std::string_view id = "test-model",
                                    const ArenaSpec& arenas = {});

// Loads from a temporary file, which is removed again once loaded (the map stays).
std::shared_ptr<const model::ModelStorage> load(const std::vector<std::uint8_t>& bytes);
std::shared_ptr<const model::ModelStorage> load(model::ModelKind metadata,
                                                model::NetworkKind network,
                                                const MetadataSpec& m = {},
                                                const NetworkSpec& n = {});

// The 48 kHz identity model (Identity metadata and network).
std::shared_ptr<const model::ModelStorage> identity_model();
// A 16 kHz enhancement model (fft 320, hop 160) with the identity network.
std::shared_ptr<const model::ModelStorage> enhancement_identity_model(const MetadataSpec& m = {});

}  // namespace qel::testing
