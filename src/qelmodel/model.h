// The decoded model container: id, arena sizes, network and metadata.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "common/result.h"
#include "qelmodel/error.h"
#include "qelmodel/metadata.h"
#include "qelmodel/network.h"

namespace qel::model {

struct ArenaSizes {
  std::size_t linear_bytes = 0;
  std::size_t stack_bytes = 0;
  std::size_t heap_bytes = 0;
};

// Immutable after loading; every weight tensor is a view into the container bytes,
// which must outlive the Model.
class Model {
 public:
  // The whole container; its address must be a multiple of 64.
  static Result<Model, Error> from_slice(std::span<const std::uint8_t> bytes);

  const std::string& id() const { return id_; }
  const ArenaSizes& arena_sizes() const { return arena_sizes_; }
  const ModelNetwork& network() const { return network_; }
  const ModelMetadata& metadata() const { return metadata_; }

  Model(std::string id, ArenaSizes sizes, ModelNetwork network, ModelMetadata metadata)
      : id_(std::move(id)),
        arena_sizes_(sizes),
        network_(std::move(network)),
        metadata_(std::move(metadata)) {}

 private:
  std::string id_;
  ArenaSizes arena_sizes_;
  ModelNetwork network_;
  ModelMetadata metadata_;
};

}  // namespace qel::model
