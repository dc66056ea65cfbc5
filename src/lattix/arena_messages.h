// Failure texts of the arenas (built only on the failure path).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/failure.h"
#include "lattix/arena_align.h"

namespace qel::lattix::detail {

inline std::string format_sizes(const char* fmt, std::size_t a, std::size_t b) {
  char buf[160];
  std::snprintf(buf, sizeof buf, fmt, a, b);
  return buf;
}

// Bytes needed for n floats, or false when that does not fit in a size_t with alignment slack.
inline bool float_bytes(std::size_t n, std::size_t& bytes) {
  return !__builtin_mul_overflow(n, sizeof(float), &bytes) &&
         bytes <= (static_cast<std::size_t>(-1) >> 1);
}

// The next aligned run of n floats in a forward-only region: its start and the bytes it takes
// (alignment padding included). A run that would pass the region's end stops with `overflow`
// (a format taking the element count and the free bytes): the region's size comes from the
// model, and a network that needs more must not write past it.
struct Run {
  std::byte* start;
  std::size_t size;
};
inline Run next_run(std::byte* base, std::size_t capacity, std::size_t used, std::size_t n,
                    const char* overflow) {
  std::size_t bytes = 0;
  const bool representable = float_bytes(n, bytes);
  const auto cur = reinterpret_cast<std::uintptr_t>(base) + used;
  std::size_t pad = round64(cur) - cur;
  const std::size_t remaining = capacity - used;
  // Nothing is written: an empty run at the region's end consumes what padding is left.
  if (bytes == 0 && pad > remaining) pad = remaining;
  if (!representable || pad > remaining || bytes > remaining - pad) {
    fatal(format_sizes(overflow, n, remaining));
  }
  return {reinterpret_cast<std::byte*>(round64(cur)), pad + bytes};
}

}  // namespace qel::lattix::detail
