// Stack of up to 64 temporaries; space comes back once every later slot is dead.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "lattix/borrow_flag.h"

namespace qel::lattix {

class StackArena {
 public:
  static constexpr std::uint32_t kSlots = 64;

  struct Allocation {
    float* data = nullptr;
    std::uint32_t slot = 0;
  };

  StackArena() = default;
  // Manages [base, base + capacity); the memory stays the caller's.
  StackArena(std::byte* base, std::size_t capacity) : base_(base), capacity_(capacity) {}
  StackArena(const StackArena&) = delete;
  StackArena& operator=(const StackArena&) = delete;

  // A 64-byte-aligned run of n floats with undefined contents, in the next slot. More than 64
  // live slots or running past the region is an internal error.
  Allocation allocate(std::size_t n);
  // Releases a live slot; its space returns once no later slot is live.
  void release(std::uint32_t slot);

  std::byte* base() const { return base_; }
  std::size_t capacity() const { return capacity_; }
  std::size_t used() const { return used_; }
  std::size_t peak() const { return peak_; }
  std::uint32_t slot_count() const { return slot_count_; }
  std::uint64_t live_mask() const { return live_mask_; }
  std::size_t slot_size(std::uint32_t slot) const {
    QEL_CHECK(slot < kSlots, "Stack arena slot index out of range");
    return slot_sizes_[slot];
  }
  // Holds the arena exclusively; any allocation or release meanwhile stops as re-entrant use.
  BorrowFlag::Guard borrow() { return borrow_.take(); }

 private:
  std::byte* base_ = nullptr;
  std::size_t capacity_ = 0;
  BorrowFlag borrow_;
  std::array<std::size_t, kSlots> slot_sizes_{};
  std::uint32_t slot_count_ = 0;
  std::size_t used_ = 0;
  std::uint64_t live_mask_ = 0;
  std::size_t peak_ = 0;
};

}  // namespace qel::lattix
