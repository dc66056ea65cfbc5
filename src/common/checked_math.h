// Size arithmetic on values that come from model files or callers: widened so it cannot wrap.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

namespace qel {

// a * b / c computed in 128 bits; nothing when c is 0 or the result does not fit 64 bits.
inline std::optional<std::uint64_t> mul_div(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  if (c == 0) return std::nullopt;
  const unsigned __int128 v = static_cast<unsigned __int128>(a) * b / c;
  if (v > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

}  // namespace qel
