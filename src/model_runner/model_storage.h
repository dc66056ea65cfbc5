// The runner storage: a bound network with its private working memory (arena block and runner
// buffer). Distinct from the shared loaded model (qel::model::ModelStorage).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <variant>

#include "common/aligned_buffer.h"
#include "lattix/arena.h"
#include "lattix/custom_layers/audio_insight_crnn/audio_insight_crnn.h"
#include "lattix/custom_layers/dfn/deep_filter_net.h"
#include "lattix/custom_layers/dfn_vad/dfn_vad.h"
#include "lattix/custom_layers/fast_enhancer/fast_enhancer.h"
#include "lattix/custom_layers/observability_unet/observability_unet.h"
#include "lattix/custom_layers/titanet/titanet.h"
#include "qelmodel/metadata.h"
#include "qelmodel/model.h"
#include "qelmodel/network.h"

namespace qel::runner {

// The identity network keeps no state and has nothing to build.
struct IdentityNetworkObject {};

// The constructed network of each kind; later networks join this variant.
using NetworkObject = std::variant<IdentityNetworkObject, lattix::DeepFilterNet, lattix::DfnVad,
                                   lattix::ObservabilityUnet, lattix::AudioInsightCrnn,
                                   lattix::FastEnhancer, lattix::TitaNet>;

// f32 count of the runner buffer for a metadata/network pair of the kind table (at least 1):
// the window of spectra the network reads, or the spectrogram handed to it.
std::size_t runner_buffer_length(const model::ModelMetadata& metadata,
                                 const model::ModelNetwork& network);

// Self-referential (the network and arenas point into memory it owns), so it is never moved or
// copied; it lives behind a unique_ptr and is released as a whole.
class ModelStorage {
 public:
  // Allocates and zeroes the arena block and the runner buffer; failing to get either is fatal.
  static std::unique_ptr<ModelStorage> create(model::NetworkKind kind, NetworkObject network,
                                              const model::ArenaSizes& sizes,
                                              std::size_t runner_buffer_length);
  // The same over arenas already sized for the network (see arena_plan.h).
  static std::unique_ptr<ModelStorage> create(model::NetworkKind kind, NetworkObject network,
                                              lattix::ArenaSet arenas,
                                              std::size_t runner_buffer_length);
  ModelStorage(const ModelStorage&) = delete;
  ModelStorage& operator=(const ModelStorage&) = delete;

  model::NetworkKind network_kind() const { return kind_; }
  NetworkObject& network() { return network_; }
  lattix::ArenaSet& arenas() { return arenas_; }
  std::span<float> runner_buffer() { return {buffer_.data(), buffer_.size()}; }
  std::span<const float> runner_buffer() const { return {buffer_.data(), buffer_.size()}; }

 private:
  ModelStorage(model::NetworkKind kind, NetworkObject network, lattix::ArenaSet arenas,
               std::size_t buffer_length);

  model::NetworkKind kind_;
  lattix::ArenaSet arenas_;
  AlignedBuffer<float> buffer_;
  // Declared last: destroyed first, before the memory it may point into.
  NetworkObject network_;
};

}  // namespace qel::runner
