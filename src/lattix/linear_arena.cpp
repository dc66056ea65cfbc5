/*
 * Serves zero-filled float runs by advancing one used-byte count, and reclaims them together by
 * resetting it; both calls hold the borrow guard throughout, so re-entrant use stops.
 */
#include "lattix/linear_arena.h"

#include <cstring>

#include "lattix/arena_align.h"
#include "lattix/arena_messages.h"

namespace qel::lattix {

float* LinearArena::allocate_zeroed(std::size_t n) {
  auto guard = borrow_.take();
  const detail::Run run = detail::next_run(
      base_, capacity_, used_, n, "Linear arena overflow: %zu elements requested, %zu bytes free");
  used_ += run.size;
  if (n != 0) std::memset(run.start, 0, n * sizeof(float));
  return reinterpret_cast<float*>(run.start);
}

void LinearArena::rewind() {
  auto guard = borrow_.take();
  used_ = 0;
}

}  // namespace qel::lattix
