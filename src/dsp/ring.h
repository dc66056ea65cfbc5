// A ring that keeps the newest items and publishes snapshots of them to another thread.
#pragma once

#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "common/aligned_buffer.h"
#include "common/failure.h"
#include "dsp/ring_buffer.h"
#include "dsp/triple_buffer.h"

namespace qel::dsp {

// One published copy of a ring: `capacity` items, the first `len` valid, the rest zero.
template <class T>
struct Snapshot {
  AlignedBuffer<T> items;
  std::size_t len = 0;

  std::span<const T> valid() const { return {items.data(), len}; }
  std::span<const T> all() const { return {items.data(), items.size()}; }
};

template <class T>
using SnapshotReader = TripleBufferReader<Snapshot<T>>;

// Items are pushed by one thread; snapshots are read by one other thread through a triple
// buffer. Everything is allocated by the constructor; push, publish and clear never allocate,
// lock or wait. T is float or std::complex<float>.
template <class T>
class Ring {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  explicit Ring(std::size_t capacity) : capacity_(checked(capacity)), storage_(capacity) {
    auto [writer, reader] =
        make_triple_buffer(empty_snapshot(), empty_snapshot(), empty_snapshot());
    writer_.emplace(std::move(writer));
    reader_.emplace(std::move(reader));
  }

  // Keeps only the newest items: the oldest stored ones make room first, and of more than
  // capacity() new items only the last capacity() are kept.
  void push(std::span<const T> items) {
    if (items.size() > capacity_) items = items.subspan(items.size() - capacity_);
    const std::size_t n = items.size();
    const std::size_t vacant = capacity_ - occupied();
    if (n > vacant) read_ = ring_detail::advance(read_, n - vacant, capacity_);
    ring_detail::write_slots(storage_.data(), capacity_, write_, items.data(), n);
    write_ = ring_detail::advance(write_, n, capacity_);
  }

  // Publishes the content, oldest first, zero-padded to capacity().
  void publish() {
    Snapshot<T>& back = writer_->back();
    const std::size_t n = occupied();
    ring_detail::read_slots(storage_.data(), capacity_, read_, back.items.data(), n);
    if (n < capacity_) {
      std::memset(static_cast<void*>(back.items.data() + n), 0, (capacity_ - n) * sizeof(T));
    }
    back.len = n;
    writer_->publish();
  }

  // Drops all items and publishes an empty, zeroed snapshot.
  void clear() {
    read_ = write_;
    Snapshot<T>& back = writer_->back();
    back.items.zero();
    back.len = 0;
    writer_->publish();
  }

  // The reading side, handed out once; empty afterwards.
  std::optional<SnapshotReader<T>> take_reader() { return std::exchange(reader_, std::nullopt); }

  std::size_t capacity() const { return capacity_; }
  std::size_t occupied() const { return ring_detail::occupied(read_, write_, capacity_); }

 private:
  static std::size_t checked(std::size_t capacity) {
    QEL_CHECK(capacity > 0, "assertion failed: capacity > 0");
    return capacity;
  }
  Snapshot<T> empty_snapshot() const { return Snapshot<T>{AlignedBuffer<T>(capacity_), 0}; }

  std::size_t capacity_;
  AlignedBuffer<T> storage_;
  std::size_t read_ = 0;
  std::size_t write_ = 0;
  std::optional<TripleBufferWriter<Snapshot<T>>> writer_;
  std::optional<SnapshotReader<T>> reader_;
};

}  // namespace qel::dsp
