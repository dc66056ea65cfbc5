// Forward-only working memory: zero-filled runs that are never freed one by one.
#pragma once

#include <cstddef>

#include "lattix/borrow_flag.h"

namespace qel::lattix {

class LinearArena {
 public:
  LinearArena() = default;
  // Manages [base, base + capacity); the memory stays the caller's.
  LinearArena(std::byte* base, std::size_t capacity) : base_(base), capacity_(capacity) {}
  LinearArena(const LinearArena&) = delete;
  LinearArena& operator=(const LinearArena&) = delete;

  // A zero-filled, 64-byte-aligned run of n floats. Running past the region is an internal error.
  float* allocate_zeroed(std::size_t n);
  // Forgets every allocation; views handed out before must no longer be used.
  void rewind();

  std::byte* base() const { return base_; }
  std::size_t capacity() const { return capacity_; }
  std::size_t used() const { return used_; }
  // Holds the arena exclusively; any allocation meanwhile stops as re-entrant use.
  BorrowFlag::Guard borrow() { return borrow_.take(); }

 private:
  std::byte* base_ = nullptr;
  std::size_t capacity_ = 0;
  BorrowFlag borrow_;
  std::size_t used_ = 0;
};

}  // namespace qel::lattix
