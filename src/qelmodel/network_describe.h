// A one-line description of a network's configuration and its weight count, for tools.
#pragma once

#include <cstdint>
#include <string>

#include "qelmodel/network.h"

namespace qel::model {

// "name value, name value, ..." of the configuration fields (empty for networks without any).
std::string describe_network_config(const ModelNetwork& network);
// Number of f32 weights in every tensor of the network.
std::uint64_t network_weight_count(const ModelNetwork& network);

}  // namespace qel::model
