// Best-fit allocator over a fixed region: 64 segment records in address order, merged on release.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "lattix/borrow_flag.h"

namespace qel::lattix {

class HeapArena {
 public:
  static constexpr std::size_t kRecords = 64;

  // One segment of the region. Records not in the list are kept free and unlinked.
  struct Segment {
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    bool has_next = false;
    std::uint8_t next = 0;
    bool has_prev = false;
    std::uint8_t prev = 0;
    bool free = true;
  };

  struct Allocation {
    float* data = nullptr;
    std::size_t len = 0;
    std::uint8_t record = 0;
  };

  HeapArena() : HeapArena(nullptr, 0) {}
  // Manages [base, base + capacity); the memory stays the caller's.
  HeapArena(std::byte* base, std::size_t capacity);
  HeapArena(const HeapArena&) = delete;
  HeapArena& operator=(const HeapArena&) = delete;

  // A 64-byte-aligned run of n floats with undefined contents from the smallest free segment that
  // holds it (the first of equal sizes). No fit stops with the fragmentation message.
  Allocation create_allocation(std::size_t n);
  // Frees the segment of a live record and merges it with free neighbours.
  void release(std::uint8_t record);

  std::byte* base() const { return base_; }
  std::size_t capacity() const { return capacity_; }
  std::size_t used() const { return used_; }
  std::size_t free_bytes() const { return capacity_ - used_; }
  // Highest end offset any allocation has reached.
  std::size_t peak_end() const { return peak_end_; }
  std::uint8_t first_segment() const { return first_; }
  const Segment& segment(std::uint8_t record) const {
    QEL_CHECK(record < kRecords, "Heap segment record out of range");
    return records_[record];
  }
  std::size_t spare_count() const { return spare_count_; }
  // Visits the segments in address order as (record index, segment).
  template <class F>
  void for_each_segment(F&& f) const {
    std::uint8_t i = first_;
    while (true) {
      f(i, records_[i]);
      if (!records_[i].has_next) break;
      i = records_[i].next;
    }
  }
  // Holds the arena exclusively; any allocation or release meanwhile stops as re-entrant use.
  BorrowFlag::Guard borrow() { return borrow_.take(); }

 private:
  void push_spare(std::uint8_t record);

  std::byte* base_ = nullptr;
  std::size_t capacity_ = 0;
  BorrowFlag borrow_;
  std::array<Segment, kRecords> records_{};
  std::size_t used_ = 0;
  std::size_t peak_end_ = 0;
  std::array<std::uint8_t, kRecords> spare_{};
  std::size_t spare_count_ = 0;
  std::uint8_t first_ = 0;
};

}  // namespace qel::lattix
