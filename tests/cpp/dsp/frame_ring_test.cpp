// The frame ring: which frames a copy holds, and copies that race with pushes on another thread.
#include "dsp/frame_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <complex>
#include <optional>
#include <thread>
#include <vector>

#include "dsp_test_util.h"

namespace qel::dsp {
namespace {

using C = std::complex<float>;

// Frame number `index` of `len` items: every item says which frame and which position it is.
std::vector<C> frame(std::size_t index, std::size_t len) {
  std::vector<C> f(len);
  for (std::size_t i = 0; i < len; ++i) {
    f[i] = C(static_cast<float>(index + 1), static_cast<float>(i));
  }
  return f;
}

// Frames `indices` oldest first, zero-padded to `frames`.
std::vector<C> window(const std::vector<std::size_t>& indices, std::size_t len,
                      std::size_t frames) {
  std::vector<C> w;
  for (std::size_t index : indices) {
    const std::vector<C> f = frame(index, len);
    w.insert(w.end(), f.begin(), f.end());
  }
  w.resize(frames * len);
  return w;
}

TEST(FrameRing, SizesMustBePositive) {
  for (auto [len, frames] : {std::pair<std::size_t, std::size_t>{0, 3}, {3, 0}}) {
    EXPECT_EQ(testing::fatal_message([&] { FrameRing<C> r(len, frames); }),
              "assertion failed: frame_len > 0 && frames > 0");
  }
}

struct CopyCase {
  const char* what;
  std::size_t pushes;
  std::size_t clear_after;  // pushes before a clear; pushes + 1 for none
  std::vector<std::size_t> expected;
};

TEST(FrameRing, CopyHoldsTheNewestFramesSinceTheLastClearOldestFirst) {
  constexpr std::size_t kLen = 5, kFrames = 3;
  const std::vector<CopyCase> cases = {
      {"nothing pushed", 0, 1, {}},
      {"fewer than the window", 2, 3, {0, 1}},
      {"exactly the window", 3, 4, {0, 1, 2}},
      // Beyond the slots (window + spare): the ring has wrapped.
      {"wrapped", 3 * (kFrames + FrameRing<C>::kSpareSlots) + 2, 1000, {20, 21, 22}},
      {"cleared", 9, 9, {}},
      {"cleared, then fewer than the window", 9, 7, {7, 8}},
      {"cleared, then more than the window", 12, 4, {9, 10, 11}},
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(c.what);
    FrameRing<C> ring(kLen, kFrames);
    for (std::size_t i = 0; i < c.pushes; ++i) {
      if (i == c.clear_after) ring.clear();
      ring.push(frame(i, kLen));
    }
    if (c.clear_after == c.pushes) ring.clear();
    std::vector<C> out(kFrames * kLen, C(-1.0f, -1.0f));
    const std::optional<std::size_t> n = ring.copy_newest(out);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, c.expected.size());
    EXPECT_EQ(out, window(c.expected, kLen, kFrames));
  }
}

// One thread pushes numbered frames as fast as it can while another copies: every copy that
// succeeds holds consecutive, whole frames, ending no earlier than the previous copy's end.
// Large frames and a small window make the writer overtake copies often.
TEST(FrameRing, ConcurrentCopiesHoldWholeConsecutiveFrames) {
  constexpr std::size_t kLen = 512, kFrames = 4, kPushes = 20000;
  FrameRing<C> ring(kLen, kFrames);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::vector<C> f(kLen);
    for (std::size_t j = 0; j < kPushes; ++j) {
      for (std::size_t i = 0; i < kLen; ++i) f[i] = C(static_cast<float>(j + 1), 0.0f);
      ring.push(f);
    }
    done.store(true);
  });
  std::vector<C> out(kFrames * kLen);
  // A copy the writer kept overtaking comes back empty-handed (the writer never waits).
  std::size_t copies = 0;
  float last_newest = 0.0f;
  while (!done.load()) {
    const std::optional<std::size_t> n = ring.copy_newest(out);
    if (!n) continue;
    ++copies;
    for (std::size_t k = 0; k < *n; ++k) {
      const float id = out[k * kLen].real();
      for (std::size_t i = 0; i < kLen; ++i) ASSERT_EQ(out[k * kLen + i].real(), id);
      if (k > 0) {
        ASSERT_EQ(id, out[(k - 1) * kLen].real() + 1.0f);
      }
    }
    for (std::size_t i = *n * kLen; i < out.size(); ++i) ASSERT_EQ(out[i], C(0.0f));
    if (*n > 0) {
      const float newest = out[(*n - 1) * kLen].real();
      EXPECT_GE(newest, last_newest);
      last_newest = newest;
    }
  }
  writer.join();
  EXPECT_GT(copies, 0u);
  ASSERT_EQ(ring.copy_newest(out), std::optional<std::size_t>(kFrames));
  EXPECT_EQ(out[(kFrames - 1) * kLen].real(), static_cast<float>(kPushes));
}

}  // namespace
}  // namespace qel::dsp
