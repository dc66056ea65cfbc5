// A ring of equal-length frames: one thread pushes frames, another copies the newest ones out
// under a sequence check. A push writes one frame and never waits; the window is only copied
// when it is read, so the writer's cost does not grow with the number of frames kept.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

#include "common/aligned_buffer.h"
#include "common/failure.h"

namespace qel::dsp {

// Items travel as 64-bit words through relaxed atomic accesses, so a copy that races with a
// push is well defined; the sequence counter tells the reader which frames it may keep.
// T is std::complex<float> (or any trivially copyable 8-byte value).
template <class T>
class FrameRing {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) == sizeof(std::uint64_t));
  using Word = std::uint64_t;

 public:
  // Slots beyond `frames` that a push may overwrite before it reaches a frame a reader is
  // still copying; a reader is only turned back when it falls that many pushes behind.
  static constexpr std::size_t kSpareSlots = 4;
  // A reader that keeps being overtaken (it was descheduled mid-copy) gives up after this many
  // tries instead of spinning for ever.
  static constexpr int kMaxAttempts = 64;

  FrameRing(std::size_t frame_len, std::size_t frames)
      : frame_len_(checked(frame_len)),
        frames_(checked(frames)),
        slots_(frames + kSpareSlots),
        storage_(slots_ * frame_len_) {}
  FrameRing(const FrameRing&) = delete;
  FrameRing& operator=(const FrameRing&) = delete;

  std::size_t frame_len() const { return frame_len_; }
  std::size_t frames() const { return frames_; }

  // Writer thread: appends one frame of frame_len() items; the oldest is dropped once frames()
  // are held. Never allocates, locks or waits.
  void push(std::span<const T> frame) {
    QEL_CHECK(frame.size() == frame_len_, "a frame has frame_len items");
    const std::uint64_t h = pushed_;
    // Odd while frame h is written. The item stores are releases (plain stores on x86), so a
    // reader that sees one of them also sees this mark; no fence, which ThreadSanitizer cannot
    // follow.
    seq_.store(2 * h + 1, std::memory_order_relaxed);
    Word* slot = storage_.data() + (h % slots_) * frame_len_;
    for (std::size_t i = 0; i < frame_len_; ++i) {
      std::atomic_ref<Word>(slot[i]).store(std::bit_cast<Word>(frame[i]),
                                           std::memory_order_release);
    }
    seq_.store(2 * h + 2, std::memory_order_release);
    pushed_ = h + 1;
  }

  // Writer thread: forgets every frame pushed so far.
  void clear() { start_.store(pushed_, std::memory_order_release); }

  // Reader thread: copies the newest frames (at most frames()), oldest first, into `out`
  // (frames() * frame_len() items) and zeroes the rest. Returns how many frames were copied,
  // or nothing when the writer overtook every attempt.
  std::optional<std::size_t> copy_newest(std::span<T> out) const {
    QEL_CHECK(out.size() == frames_ * frame_len_, "the copy takes the whole window");
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
      // The start is read first: a clear follows the pushes it covers, so done >= start.
      const std::uint64_t start = start_.load(std::memory_order_acquire);
      const std::uint64_t done = seq_.load(std::memory_order_acquire) / 2;
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(
          done - std::min(done, start), static_cast<std::uint64_t>(frames_)));
      if (copy_frames(done - n, n, out)) {
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(n * frame_len_), out.end(), T{});
        return n;
      }
    }
    return std::nullopt;
  }

 private:
  // Copies frames first .. first + n - 1; false when a push overwrote one of them meanwhile
  // or a clear made them stale.
  bool copy_frames(std::uint64_t first, std::size_t n, std::span<T> out) const {
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint64_t h = first + k;
      Word* slot = storage_.data() + (h % slots_) * frame_len_;
      T* dst = out.data() + k * frame_len_;
      for (std::size_t i = 0; i < frame_len_; ++i) {
        dst[i] = std::bit_cast<T>(std::atomic_ref<Word>(slot[i]).load(std::memory_order_acquire));
      }
      // Frame h's slot is next written by push h + slots_: the copy holds if that push had
      // not started when the copy ended. The acquiring item loads keep this load after them.
      const std::uint64_t started = (seq_.load(std::memory_order_relaxed) + 1) / 2;
      if (started > h + slots_) return false;
    }
    return n == 0 || start_.load(std::memory_order_relaxed) <= first;
  }

  static std::size_t checked(std::size_t n) {
    QEL_CHECK(n > 0, "assertion failed: frame_len > 0 && frames > 0");
    return n;
  }

  std::size_t frame_len_;
  std::size_t frames_;
  std::size_t slots_;
  // Written by push only; the reader's loads are atomic too, hence mutable for the const copy.
  mutable AlignedBuffer<Word> storage_;
  std::uint64_t pushed_ = 0;  // writer only
  // 2 * pushes completed, plus one while a push is under way.
  alignas(64) std::atomic<std::uint64_t> seq_{0};
  // Frames before this push count were cleared.
  alignas(64) std::atomic<std::uint64_t> start_{0};
  static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
};

}  // namespace qel::dsp
