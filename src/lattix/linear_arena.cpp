#include "lattix/linear_arena.h"

#include <cstring>

#include "lattix/arena_align.h"
#include "lattix/arena_messages.h"

namespace qel::lattix {

float* LinearArena::allocate_zeroed(std::size_t n) {
  auto guard = borrow_.take();
  std::size_t bytes = 0;
  const bool representable = detail::float_bytes(n, bytes);
  const auto cur = reinterpret_cast<std::uintptr_t>(base_) + used_;
  std::size_t pad = round64(cur) - cur;
  const std::size_t remaining = capacity_ - used_;
  if (bytes == 0 && pad > remaining) {
    // Nothing is written: an empty run at the region's end consumes what padding is left.
    pad = remaining;
  }
  // The region's size comes from the model; a network that needs more must not write past it.
  if (!representable || pad > remaining || bytes > remaining - pad) {
    fatal(detail::format_sizes("Linear arena overflow: %zu elements requested, %zu bytes free", n,
                               capacity_ - used_));
  }
  std::byte* start = reinterpret_cast<std::byte*>(round64(cur));
  used_ += pad + bytes;
  if (bytes != 0) std::memset(start, 0, bytes);
  return reinterpret_cast<float*>(start);
}

void LinearArena::rewind() {
  auto guard = borrow_.take();
  used_ = 0;
}

}  // namespace qel::lattix
