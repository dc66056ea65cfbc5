/*
 * Checks a ring that keeps the newest items up to its capacity and shows them to a single reader
 * as snapshots. A push changes only the writer's side; the reader sees the result after publish,
 * or after clear, which publishes an empty snapshot by itself. Each snapshot lists its valid items
 * oldest first and fills the remaining capacity with zeros. The tests go from fixed tables to a
 * deque model and end with a writer and a reader on separate threads.
 */
#include "dsp/ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <complex>
#include <deque>
#include <random>
#include <thread>
#include <vector>

#include "dsp_test_util.h"

namespace qel::dsp {
namespace {

// Counts up from the first argument: iota(4, 2) is {4, 5}. Consecutive values make a lost,
// repeated or misplaced item visible.
std::vector<float> iota(float from, std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = from + static_cast<float>(i);
  return v;
}

TEST(Ring, CapacityMustBePositive) {
  EXPECT_EQ(testing::fatal_message([] { Ring<float> r(0); }), "assertion failed: capacity > 0");
}

// The second call yields an empty optional, which keeps the ring to one reader.
TEST(Ring, ReaderCanBeTakenOnce) {
  Ring<float> ring(4);
  EXPECT_TRUE(ring.take_reader().has_value());
  EXPECT_FALSE(ring.take_reader().has_value());
}

TEST(Ring, InitialSnapshotIsEmptyAndZero) {
  Ring<float> ring(3);
  auto reader = *ring.take_reader();
  const Snapshot<float>& s = reader.read();
  EXPECT_EQ(s.len, 0u);
  EXPECT_EQ(std::vector<float>(s.all().begin(), s.all().end()), (std::vector<float>{0, 0, 0}));
}

struct PushCase {
  const char* name;
  std::size_t capacity;
  std::vector<std::vector<float>> pushes;
  std::vector<float> expected;  // valid items, oldest first
};

class RingPush : public ::testing::TestWithParam<PushCase> {};

TEST_P(RingPush, KeepsNewestItemsAndPublishesThemZeroPadded) {
  const PushCase& c = GetParam();
  Ring<float> ring(c.capacity);
  auto reader = *ring.take_reader();
  for (const auto& p : c.pushes) ring.push(p);
  EXPECT_EQ(ring.occupied(), c.expected.size());
  ring.publish();
  const Snapshot<float>& s = reader.read();
  EXPECT_EQ(s.len, c.expected.size());
  // The expected items are padded to full capacity, so the comparison also covers the unused tail
  // of the snapshot.
  std::vector<float> all = c.expected;
  all.resize(c.capacity, 0.0f);
  EXPECT_EQ(std::vector<float>(s.all().begin(), s.all().end()), all);
}

// In ManySmallWrapping, capacity 3 holds 1, 2, then 2, 3, 4 after the second push and 4, 5, 6
// after the third. SixIntoFour covers a single push larger than the ring, where only its last four
// items survive.
INSTANTIATE_TEST_SUITE_P(
    Table, RingPush,
    ::testing::Values(PushCase{"SixIntoFour", 4, {iota(1, 6)}, {3, 4, 5, 6}},
                      PushCase{"Partial", 4, {iota(1, 2)}, {1, 2}},
                      PushCase{"DropsOldestFirst", 4, {iota(1, 3), iota(4, 2)}, {2, 3, 4, 5}},
                      PushCase{"ExactlyFull", 4, {iota(1, 4)}, {1, 2, 3, 4}},
                      PushCase{
                          "ManySmallWrapping", 3, {iota(1, 2), iota(3, 2), iota(5, 2)}, {4, 5, 6}},
                      PushCase{"EmptyPush", 2, {iota(1, 1), {}}, {1}},
                      PushCase{"CapacityOne", 1, {iota(1, 3), iota(9, 1)}, {9}}),
    [](const auto& info) { return std::string(info.param.name); });

// Every slot of the triple buffer has held data before clear; the empty snapshot must still be
// all zeros.
TEST(Ring, ClearPublishesEmptyZeroSnapshot) {
  Ring<float> ring(4);
  auto reader = *ring.take_reader();
  for (int i = 0; i < 4; ++i) {
    ring.push(iota(10.0f * static_cast<float>(i + 1), 4));
    ring.publish();
    (void)reader.read();
  }
  // No publish follows before the read below, so clear itself must deliver the empty snapshot.
  ring.clear();
  EXPECT_EQ(ring.occupied(), 0u);
  const Snapshot<float>& s = reader.read();
  EXPECT_EQ(s.len, 0u);
  EXPECT_EQ(std::vector<float>(s.all().begin(), s.all().end()), (std::vector<float>(4, 0.0f)));
  // Pushing after clear starts from nothing.
  ring.push(iota(1, 1));
  ring.publish();
  EXPECT_EQ(reader.read().len, 1u);
}

TEST(Ring, ReaderKeepsLastSnapshotUntilNextPublish) {
  Ring<float> ring(2);
  auto reader = *ring.take_reader();
  ring.push(iota(1, 2));
  ring.publish();
  EXPECT_EQ(reader.read().valid()[0], 1.0f);
  ring.push(iota(5, 2));  // not published yet
  EXPECT_EQ(reader.read().valid()[0], 1.0f);
  ring.publish();
  EXPECT_EQ(reader.read().valid()[0], 5.0f);
}

TEST(Ring, HoldsComplexValues) {
  Ring<std::complex<float>> ring(2);
  auto reader = *ring.take_reader();
  const std::vector<std::complex<float>> in{{1, -1}, {2, -2}, {3, -3}};
  ring.push(in);
  ring.publish();
  const auto& s = reader.read();
  ASSERT_EQ(s.len, 2u);
  EXPECT_EQ(s.valid()[0], std::complex<float>(2, -2));
  EXPECT_EQ(s.valid()[1], std::complex<float>(3, -3));
}

TEST(Ring, MatchesDequeModelUnderRandomPushes) {
  std::mt19937 rng(77);
  for (std::size_t capacity : {1u, 3u, 16u}) {
    Ring<float> ring(capacity);
    auto reader = *ring.take_reader();
    std::deque<float> model;
    float next = 1.0f;
    for (int op = 0; op < 1000; ++op) {
      // Lengths run from 0 to 2 * capacity + 1, so some pushes are empty and some replace the
      // entire content at once.
      const std::size_t len = rng() % (2 * capacity + 2);
      const std::vector<float> in = iota(next, len);
      next += static_cast<float>(len);
      ring.push(in);
      model.insert(model.end(), in.begin(), in.end());
      while (model.size() > capacity) model.pop_front();
      // Publishing on about a third of the steps lets several pushes build up, and the snapshot
      // must reflect all of them.
      if (rng() % 3 == 0) {
        ring.publish();
        const auto& s = reader.read();
        ASSERT_EQ(std::vector<float>(s.valid().begin(), s.valid().end()),
                  std::vector<float>(model.begin(), model.end()));
      }
    }
  }
}

// Audio thread pushes counting samples and publishes; the analysis thread checks that every
// snapshot it sees is one consistent run of consecutive values, never older than the last one.
TEST(RingThreads, SnapshotsStayConsistentAcrossThreads) {
  constexpr std::size_t kCapacity = 256;
  constexpr int kPublishes = 20000;
  Ring<float> ring(kCapacity);
  auto reader = *ring.take_reader();
  std::atomic<bool> done{false};
  std::thread analysis([&] {
    float last_first = 0.0f;
    while (true) {
      // The flag is loaded before the read. Once it is seen as true, every publish has already
      // happened, so the final pass checks the last snapshot. Loading it after the read could end
      // the loop without checking that one.
      const bool finished = done.load(std::memory_order_acquire);
      const Snapshot<float>& s = reader.read();
      const auto v = s.valid();
      if (!v.empty()) {
        for (std::size_t i = 1; i < v.size(); ++i) ASSERT_EQ(v[i], v[0] + static_cast<float>(i));
        for (std::size_t i = v.size(); i < kCapacity; ++i) ASSERT_EQ(s.all()[i], 0.0f);
        // Equality is allowed because the reader may get the same snapshot twice, and because the
        // first value stays 1 until the ring overflows: six blocks make 222 items, and the seventh
        // brings 259 against a capacity of 256.
        ASSERT_GE(v[0], last_first);
        last_first = v[0];
      }
      if (finished) break;
    }
  });
  float next = 1.0f;
  // 37 does not divide 256, so the wrap point falls at different places within a block. The count
  // ends at 20000 * 37 = 740000, below 2^24, so every value is exact in a float.
  std::vector<float> block(37);
  for (int i = 0; i < kPublishes; ++i) {
    for (float& x : block) x = next++;
    ring.push(block);
    ring.publish();
  }
  done.store(true, std::memory_order_release);
  // The reader is used by one thread at a time; joining first lets this thread take it over for
  // the last check.
  analysis.join();
  EXPECT_EQ(reader.read().valid().back(), next - 1.0f);
}

}  // namespace
}  // namespace qel::dsp
