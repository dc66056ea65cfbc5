// Lock-free hand-over of the newest value from one writer thread to one reader thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace qel::dsp {

template <class T>
class TripleBufferWriter;
template <class T>
class TripleBufferReader;
template <class T>
std::pair<TripleBufferWriter<T>, TripleBufferReader<T>> make_triple_buffer(T a, T b, T c);

// Three slots and one atomic state byte: bits 0-1 hold the middle slot, bit 2 (kFresh) is set
// while the middle slot holds a value the reader has not taken. Writer and reader each own one
// slot outright and only ever swap it with the middle one, so neither waits and the writer never
// touches the slot the reader holds.
template <class T>
class TripleBuffer {
 public:
  static constexpr std::uint8_t kIndexMask = 3;
  static constexpr std::uint8_t kFresh = 4;

  TripleBuffer(T a, T b, T c) : slots_{std::move(a), std::move(b), std::move(c)} {}
  TripleBuffer(const TripleBuffer&) = delete;
  TripleBuffer& operator=(const TripleBuffer&) = delete;

 private:
  template <class>
  friend class TripleBufferWriter;
  template <class>
  friend class TripleBufferReader;
  friend std::pair<TripleBufferWriter<T>, TripleBufferReader<T>> make_triple_buffer<T>(T, T, T);

  std::array<T, 3> slots_;
  // Before the writer takes its back slot: middle 2, not fresh; the reader holds slot 1.
  alignas(64) std::atomic<std::uint8_t> state_{2};
  static_assert(std::atomic<std::uint8_t>::is_always_lock_free);
};

template <class T>
class TripleBufferWriter {
 public:
  // The slot being filled; never seen by the reader until publish().
  T& back() { return shared_->slots_[back_]; }

  // Makes the back slot the newest value and takes the previous middle slot as the new back.
  void publish() {
    const std::uint8_t old = shared_->state_.exchange(
        static_cast<std::uint8_t>(back_ | TripleBuffer<T>::kFresh), std::memory_order_acq_rel);
    back_ = old & TripleBuffer<T>::kIndexMask;
  }

  // Publishes a value that depends on whether the reader took the previous publication:
  // fill(back(), taken) writes the slot, and runs again if the reader takes the previous value
  // between that choice and the swap. Never waits: only the reader can change the state, and it
  // only clears the fresh flag, so there is at most one retry per read.
  template <class Fill>
  void publish_with(Fill&& fill) {
    std::uint8_t expected = shared_->state_.load(std::memory_order_acquire);
    for (;;) {
      fill(back(), (expected & TripleBuffer<T>::kFresh) == 0);
      const auto desired = static_cast<std::uint8_t>(back_ | TripleBuffer<T>::kFresh);
      if (shared_->state_.compare_exchange_weak(expected, desired, std::memory_order_acq_rel,
                                                std::memory_order_acquire)) {
        back_ = expected & TripleBuffer<T>::kIndexMask;
        return;
      }
    }
  }

 private:
  friend std::pair<TripleBufferWriter<T>, TripleBufferReader<T>> make_triple_buffer<T>(T, T, T);
  TripleBufferWriter(std::shared_ptr<TripleBuffer<T>> shared, std::uint8_t back)
      : shared_(std::move(shared)), back_(back) {}

  std::shared_ptr<TripleBuffer<T>> shared_;
  std::uint8_t back_;
};

template <class T>
class TripleBufferReader {
 public:
  // Takes the newest publication if there is one; returns whether the front slot changed.
  bool update() {
    if ((shared_->state_.load(std::memory_order_relaxed) & TripleBuffer<T>::kFresh) == 0) {
      return false;
    }
    // Only the reader clears kFresh, so the state is still fresh here (perhaps newer).
    const std::uint8_t old = shared_->state_.exchange(front_, std::memory_order_acq_rel);
    front_ = old & TripleBuffer<T>::kIndexMask;
    return true;
  }

  // The newest value published so far (the same slot again without a new publication). The
  // reference stays valid, and the slot untouched by the writer, until the next read or update.
  const T& read() {
    update();
    return shared_->slots_[front_];
  }

  // The front slot as last taken, without looking for a newer one.
  const T& front() const { return shared_->slots_[front_]; }

 private:
  friend std::pair<TripleBufferWriter<T>, TripleBufferReader<T>> make_triple_buffer<T>(T, T, T);
  TripleBufferReader(std::shared_ptr<TripleBuffer<T>> shared, std::uint8_t front)
      : shared_(std::move(shared)), front_(front) {}

  std::shared_ptr<TripleBuffer<T>> shared_;
  std::uint8_t front_;
};

// Allocates the shared slots (the only allocation). Afterwards the writer holds slot 2, the
// middle is slot 0 marked fresh and the reader holds slot 1.
template <class T>
std::pair<TripleBufferWriter<T>, TripleBufferReader<T>> make_triple_buffer(T a, T b, T c) {
  auto shared = std::make_shared<TripleBuffer<T>>(std::move(a), std::move(b), std::move(c));
  // The writer takes its back slot by swapping in middle 0 marked fresh.
  const std::uint8_t old = shared->state_.exchange(TripleBuffer<T>::kFresh);
  TripleBufferWriter<T> writer(shared,
                               static_cast<std::uint8_t>(old & TripleBuffer<T>::kIndexMask));
  TripleBufferReader<T> reader(std::move(shared), 1);
  return {std::move(writer), std::move(reader)};
}

}  // namespace qel::dsp
