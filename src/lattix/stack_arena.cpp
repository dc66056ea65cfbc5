/*
 * Hands out runs of floats from the caller's region as a stack of numbered slots. Slots can be
 * released in any order, but a dead slot below a live one keeps its space. Both operations hold
 * the borrow flag while they change the shared counters.
 */
#include "lattix/stack_arena.h"

#include <bit>

#include "lattix/arena_align.h"
#include "lattix/arena_messages.h"

namespace qel::lattix {

StackArena::Allocation StackArena::allocate(std::size_t n) {
  auto guard = borrow_.take();
  const std::uint32_t index = slot_count_;
  QEL_CHECK(index < kSlots, "Stack arena slot index out of range");
  const detail::Run run = detail::next_run(
      base_, capacity_, used_, n, "Stack arena overflow: %zu elements requested, %zu bytes free");
  live_mask_ |= std::uint64_t{1} << index;
  const std::size_t slot_size = run.size;
  float* start = reinterpret_cast<float*>(run.start);
  slot_sizes_[index] = slot_size;
  slot_count_ = index + 1;
  used_ += slot_size;
  if (used_ > peak_) peak_ = used_;
  return {start, index};
}

void StackArena::release(std::uint32_t slot) {
  auto guard = borrow_.take();
  QEL_CHECK(slot < kSlots && (live_mask_ >> slot & 1) != 0, "Stack arena slot is not live");
  live_mask_ &= ~(std::uint64_t{1} << slot);
  // One past the highest live slot, or 0 if none is live. Releasing slot 2 when only slot 0
  // remains live gives 1, which frees slots 1 and 2 together.
  const auto top = static_cast<std::uint32_t>(64 - std::countl_zero(live_mask_));
  if (top < slot_count_) {
    std::size_t freed = 0;
    for (std::uint32_t i = top; i < slot_count_; ++i) {
      freed += slot_sizes_[i];
      slot_sizes_[i] = 0;
    }
    slot_count_ = top;
    used_ -= freed;
  }
}

}  // namespace qel::lattix
