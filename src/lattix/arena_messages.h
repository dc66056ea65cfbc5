// Failure texts of the arenas (built only on the failure path).
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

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

}  // namespace qel::lattix::detail
