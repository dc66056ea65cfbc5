/*
 * Hands out float runs by cutting segments from a doubly linked list kept in a fixed record array,
 * linked by index rather than by pointer. An allocation takes a free segment, splits off its
 * unused tail with a record popped from the spare stack, and returns the record index, which the
 * caller later passes to release. A split puts the new record after the old one and a merge keeps
 * the lower one, so record 0 stays the head of the list.
 */
#include "lattix/heap_arena.h"

#include "lattix/arena_align.h"
#include "lattix/arena_messages.h"

namespace qel::lattix {

HeapArena::HeapArena(std::byte* base, std::size_t capacity) : base_(base), capacity_(capacity) {
  records_[0].size = capacity;
  records_[0].offset = 0;
  // Popped from the top: records 1, 2, 3 ... are handed out in that order.
  spare_count_ = kRecords - 1;
  for (std::size_t i = 0; i < spare_count_; ++i) {
    spare_[i] = static_cast<std::uint8_t>(kRecords - 1 - i);
  }
  first_ = 0;
}

HeapArena::Allocation HeapArena::create_allocation(std::size_t n) {
  auto guard = borrow_.take();
  std::size_t bytes = 0;
  if (!detail::float_bytes(n, bytes)) {
    fatal(
        detail::format_sizes("Failed to allocate %zu elements: request too large (%zu bytes free)",
                             n, capacity_ - used_));
  }
  const auto base = reinterpret_cast<std::uintptr_t>(base_);
  bool found = false;
  std::uint8_t best = 0;
  std::size_t best_needed = 0;
  std::uint8_t i = first_;
  while (true) {
    const Segment& s = records_[i];
    if (s.free) {
      const std::uintptr_t cur = base + s.offset;
      // Segments may start unaligned, so the padding up to the next 64-byte boundary is charged to
      // the allocation. With an aligned base, offset 100 and 40 bytes, the padding is 28 and 68
      // bytes are needed.
      const std::size_t needed = round64(cur) - cur + bytes;
      // Strictly smaller replaces the best, so the first of equal sizes wins.
      if (s.size >= needed && (!found || s.size < records_[best].size)) {
        found = true;
        best = i;
        best_needed = needed;
      }
    }
    if (!s.has_next) break;
    i = s.next;
  }
  if (!found) {
    fatal(detail::format_sizes(
        "Failed to allocate %zu bytes: memory is too fragmented (%zu bytes free)", bytes,
        capacity_ - used_));
  }
  Segment& chosen = records_[best];
  // An exact fit has no tail, so it works even when the spare stack is empty.
  if (chosen.size > best_needed) {
    QEL_CHECK(spare_count_ > 0, "No heap segment record available");
    const std::uint8_t split = spare_[--spare_count_];
    Segment& rest = records_[split];
    rest.size = chosen.size - best_needed;
    rest.offset = chosen.offset + best_needed;
    rest.free = true;
    rest.has_next = chosen.has_next;
    rest.next = chosen.next;
    rest.has_prev = true;
    rest.prev = best;
    if (chosen.has_next) {
      records_[chosen.next].has_prev = true;
      records_[chosen.next].prev = split;
    }
    chosen.size = best_needed;
    chosen.has_next = true;
    chosen.next = split;
  }
  chosen.free = false;
  used_ += chosen.size;
  if (chosen.offset + chosen.size > peak_end_) peak_end_ = chosen.offset + chosen.size;
  float* data = reinterpret_cast<float*>(round64(base + chosen.offset));
  return {data, n, best};
}

void HeapArena::push_spare(std::uint8_t record) {
  QEL_CHECK(spare_count_ < kRecords, "Heap segment record stack overflow");
  records_[record] = Segment{};
  spare_[spare_count_++] = record;
}

void HeapArena::release(std::uint8_t record) {
  auto guard = borrow_.take();
  QEL_CHECK(record < kRecords && !records_[record].free, "Heap segment is not allocated");
  Segment& b = records_[record];
  b.free = true;
  used_ -= b.size;
  if (b.has_next && records_[b.next].free) {
    const std::uint8_t absorbed = b.next;
    // n refers to the record itself, so its fields must be read before push_spare resets it.
    const Segment& n = records_[absorbed];
    b.size += n.size;
    b.has_next = n.has_next;
    b.next = n.next;
    if (b.has_next) records_[b.next].prev = record;
    push_spare(absorbed);
  }
  // The next segment is folded in first, so b.size already covers it and three adjacent free
  // segments end as one record.
  if (b.has_prev && records_[b.prev].free) {
    Segment& p = records_[b.prev];
    p.size += b.size;
    p.has_next = b.has_next;
    p.next = b.next;
    if (p.has_next) records_[p.next].prev = b.prev;
    push_spare(record);
  }
}

}  // namespace qel::lattix
