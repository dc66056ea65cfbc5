// Alignment shared by every arena allocation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel::lattix {

inline constexpr std::size_t kArenaAlign = 64;

// Rounds an address up to the arena alignment.
inline std::uintptr_t round64(std::uintptr_t x) {
  return (x + (kArenaAlign - 1)) & ~static_cast<std::uintptr_t>(kArenaAlign - 1);
}

}  // namespace qel::lattix
