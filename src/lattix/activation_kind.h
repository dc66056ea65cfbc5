// The activation functions, serialised as indices 0 to 6.
#pragma once

#include <cstdint>

namespace qel::lattix {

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

}  // namespace qel::lattix
