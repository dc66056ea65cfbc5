// Single-thread sample ring with a built-in initial delay.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <type_traits>

#include "common/aligned_buffer.h"
#include "common/failure.h"

namespace qel::dsp {

namespace ring_detail {

// Indices run modulo 2 * capacity, so a full ring (occupied = capacity) differs from an empty
// one (read = write). Slot of an index is index mod capacity.
inline std::size_t occupied(std::size_t read, std::size_t write, std::size_t capacity) {
  return write >= read ? write - read : write + 2 * capacity - read;
}

inline std::size_t advance(std::size_t index, std::size_t n, std::size_t capacity) {
  // index < 2 * capacity and n <= capacity, so the sum cannot wrap more than once.
  const std::size_t v = index + n;
  return v >= 2 * capacity ? v - 2 * capacity : v;
}

// Copies n items into the slots from index on, in at most two pieces.
template <class T>
void write_slots(T* storage, std::size_t capacity, std::size_t index, const T* src, std::size_t n) {
  if (n == 0) return;
  const std::size_t slot = index % capacity;
  const std::size_t first = std::min(n, capacity - slot);
  std::memcpy(storage + slot, src, first * sizeof(T));
  if (n > first) std::memcpy(storage, src + first, (n - first) * sizeof(T));
}

template <class T>
void zero_slots(T* storage, std::size_t capacity, std::size_t index, std::size_t n) {
  if (n == 0) return;
  const std::size_t slot = index % capacity;
  const std::size_t first = std::min(n, capacity - slot);
  std::memset(static_cast<void*>(storage + slot), 0, first * sizeof(T));
  if (n > first) std::memset(static_cast<void*>(storage), 0, (n - first) * sizeof(T));
}

template <class T>
void read_slots(const T* storage, std::size_t capacity, std::size_t index, T* dst, std::size_t n) {
  if (n == 0) return;
  const std::size_t slot = index % capacity;
  const std::size_t first = std::min(n, capacity - slot);
  std::memcpy(dst, storage + slot, first * sizeof(T));
  if (n > first) std::memcpy(dst + first, storage, (n - first) * sizeof(T));
}

}  // namespace ring_detail

// One thread only. prepare allocates; push, pop and clear copy at most two contiguous pieces and
// never allocate. Before the first prepare the ring has no slots: push and pop move nothing.
template <class T>
class RingbufferLocal {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  // Replaces the storage with `capacity` slots holding `latency` zeros (latency < capacity).
  void prepare(std::size_t capacity, std::size_t latency) {
    QEL_CHECK(latency < capacity, "assertion failed: latency < capacity");
    storage_.reset(capacity);
    capacity_ = capacity;
    latency_ = latency;
    read_ = 0;
    write_ = latency;  // fresh storage is zero-filled
  }

  // Appends the first min(len, vacant) items; returns how many.
  std::size_t push(std::span<const T> items) {
    const std::size_t n = std::min(items.size(), vacant());
    ring_detail::write_slots(storage_.data(), capacity_, write_, items.data(), n);
    if (n > 0) write_ = ring_detail::advance(write_, n, capacity_);
    return n;
  }

  // Removes the oldest min(len, occupied) items into dst; returns how many.
  std::size_t pop(std::span<T> dst) {
    const std::size_t n = std::min(dst.size(), occupied());
    ring_detail::read_slots(storage_.data(), capacity_, read_, dst.data(), n);
    if (n > 0) read_ = ring_detail::advance(read_, n, capacity_);
    return n;
  }

  // Drops everything and refills `latency` zeros, as right after prepare.
  void clear() {
    if (capacity_ == 0) return;
    read_ = write_;
    ring_detail::zero_slots(storage_.data(), capacity_, write_, latency_);
    write_ = ring_detail::advance(write_, latency_, capacity_);
  }

  bool present() const { return capacity_ > 0; }
  std::size_t capacity() const { return capacity_; }
  std::size_t latency() const { return latency_; }
  std::size_t occupied() const {
    return capacity_ == 0 ? 0 : ring_detail::occupied(read_, write_, capacity_);
  }
  std::size_t vacant() const { return capacity_ - occupied(); }

 private:
  AlignedBuffer<T> storage_;
  std::size_t capacity_ = 0;
  std::size_t latency_ = 0;
  std::size_t read_ = 0;
  std::size_t write_ = 0;
};

}  // namespace qel::dsp
