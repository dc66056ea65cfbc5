/*
 * Checks a bounded first-in, first-out ring in which prepare sets the capacity and queues a number
 * of zeros as latency, push accepts only what fits, and pop hands back the oldest items first.
 * Both calls return the count they moved, and the tests rely on that count rather than on the size
 * of the span passed in. Fixed sequences cover the edges, such as wrapping, clearing and a ring
 * that was never prepared. A random run then compares every step with a deque.
 */
#include "dsp/ring_buffer.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

#include "dsp_test_util.h"

namespace qel::dsp {
namespace {

// Asks for n items and shrinks the result to the number delivered, so a short pop shows up as a
// shorter vector. The -1 fill differs from the latency zeros, which exposes a slot that was
// counted but not written.
std::vector<float> pop_n(RingbufferLocal<float>& rb, std::size_t n) {
  std::vector<float> out(n, -1.0f);
  out.resize(rb.pop(out));
  return out;
}

// The bound is strict, so a capacity of 0 is refused even with no latency.
TEST(RingbufferLocal, LatencyMustBeBelowCapacity) {
  RingbufferLocal<float> rb;
  EXPECT_EQ(testing::fatal_message([&] { rb.prepare(5, 5); }),
            "assertion failed: latency < capacity");
  EXPECT_EQ(testing::fatal_message([&] { rb.prepare(0, 0); }),
            "assertion failed: latency < capacity");
}

TEST(RingbufferLocal, FullLatencyLeavesRoomForExactlyOneSample) {
  RingbufferLocal<float> rb;
  rb.prepare(5, 4);
  EXPECT_EQ(rb.occupied(), 4u);
  EXPECT_EQ(rb.vacant(), 1u);
  const std::vector<float> in{7, 8, 9};
  // Only 7 fits. The rest of the input is refused and the queued zeros are not overwritten.
  EXPECT_EQ(rb.push(in), 1u);
  EXPECT_EQ(rb.push(in), 0u);
  EXPECT_EQ(pop_n(rb, 10), (std::vector<float>{0, 0, 0, 0, 7}));
}

TEST(RingbufferLocal, WrapsAroundStorageEndInArrivalOrder) {
  RingbufferLocal<float> rb;
  rb.prepare(4, 0);
  EXPECT_EQ(rb.push(std::vector<float>{1, 2, 3}), 3u);
  EXPECT_EQ(pop_n(rb, 2), (std::vector<float>{1, 2}));
  // One item, 3, is left in four slots, so these three fill the ring exactly and must continue
  // past the end of the storage.
  EXPECT_EQ(rb.push(std::vector<float>{4, 5, 6}), 3u);
  EXPECT_EQ(rb.vacant(), 0u);
  EXPECT_EQ(pop_n(rb, 4), (std::vector<float>{3, 4, 5, 6}));
  EXPECT_EQ(rb.occupied(), 0u);
}

TEST(RingbufferLocal, ClearRefillsLatencyWithZerosOverOldData) {
  RingbufferLocal<float> rb;
  rb.prepare(4, 2);
  (void)pop_n(rb, 1);
  rb.push(std::vector<float>{1, 2, 3});  // wraps; the old slots now hold data
  rb.clear();
  EXPECT_EQ(rb.occupied(), 2u);
  EXPECT_EQ(pop_n(rb, 4), (std::vector<float>{0, 0}));
}

TEST(RingbufferLocal, PrepareAgainReplacesContent) {
  RingbufferLocal<float> rb;
  rb.prepare(3, 0);
  rb.push(std::vector<float>{1, 2, 3});
  rb.prepare(8, 3);
  EXPECT_EQ(rb.capacity(), 8u);
  EXPECT_EQ(pop_n(rb, 8), (std::vector<float>{0, 0, 0}));
}

TEST(RingbufferLocal, UnpreparedRingMovesNothing) {
  RingbufferLocal<float> rb;
  EXPECT_FALSE(rb.present());
  std::vector<float> buf{1, 2};
  EXPECT_EQ(rb.push(buf), 0u);
  EXPECT_EQ(rb.pop(buf), 0u);
  rb.clear();
  EXPECT_EQ(rb.occupied(), 0u);
  EXPECT_EQ(rb.vacant(), 0u);
}

// Random push / pop / clear sequences against a deque, over several capacities and latencies.
TEST(RingbufferLocal, MatchesDequeModelUnderRandomOperations) {
  std::mt19937 rng(12345);
  for (std::size_t capacity : {1u, 2u, 3u, 7u, 64u}) {
    // All three latencies stay below the capacity, as prepare demands. Small capacities repeat
    // some: 1 gives 0, 0, 0 and 2 gives 0, 1, 1.
    for (std::size_t latency : {std::size_t{0}, capacity / 2, capacity - 1}) {
      RingbufferLocal<float> rb;
      rb.prepare(capacity, latency);
      std::deque<float> model(latency, 0.0f);
      float next = 1.0f;
      for (int op = 0; op < 2000; ++op) {
        // Lengths run from 0 to capacity + 2, so empty requests and ones larger than the whole
        // ring both occur.
        const std::size_t len = rng() % (capacity + 3);
        switch (rng() % 5) {
          case 0:
          case 1: {
            std::vector<float> in(len);
            // Refused values use up numbers too, so a value that was turned away can never match a
            // later one in the model.
            for (float& v : in) v = next++;
            const std::size_t moved = rb.push(in);
            ASSERT_EQ(moved, std::min(len, capacity - model.size()));
            model.insert(model.end(), in.begin(), in.begin() + static_cast<long>(moved));
            break;
          }
          case 2:
          case 3: {
            const std::vector<float> out = pop_n(rb, len);
            ASSERT_EQ(out.size(), std::min(len, model.size()));
            for (float v : out) {
              ASSERT_EQ(v, model.front());
              model.pop_front();
            }
            break;
          }
          default:
            rb.clear();
            model.assign(latency, 0.0f);
        }
        ASSERT_EQ(rb.occupied(), model.size());
        ASSERT_EQ(rb.vacant(), capacity - model.size());
      }
    }
  }
}

TEST(RingbufferLocal, HoldsComplexValues) {
  RingbufferLocal<std::complex<float>> rb;
  rb.prepare(3, 1);
  const std::vector<std::complex<float>> in{{1, 2}, {3, 4}};
  EXPECT_EQ(rb.push(in), 2u);
  std::vector<std::complex<float>> out(3);
  EXPECT_EQ(rb.pop(out), 3u);
  EXPECT_EQ(out, (std::vector<std::complex<float>>{{0, 0}, {1, 2}, {3, 4}}));
}

}  // namespace
}  // namespace qel::dsp
