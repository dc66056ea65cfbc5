#include "dsp/triple_buffer.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <random>
#include <thread>

namespace qel::dsp {
namespace {

TEST(TripleBuffer, InitialOwnershipAndFirstRead) {
  auto [writer, reader] = make_triple_buffer<int>(10, 11, 12);
  EXPECT_EQ(writer.back(), 12);   // writer owns slot 2
  EXPECT_EQ(reader.front(), 11);  // reader owns slot 1
  EXPECT_EQ(reader.read(), 10);   // middle slot 0 starts fresh
  EXPECT_FALSE(reader.update());  // nothing newer
  EXPECT_EQ(reader.read(), 10);
  // The slot the reader gave back is the writer's next-but-one back buffer.
  writer.back() = 1;
  writer.publish();
  EXPECT_EQ(writer.back(), 11);
}

TEST(TripleBuffer, ReaderSeesOnlyNewestOfSeveralPublications) {
  auto [writer, reader] = make_triple_buffer<int>(0, 0, 0);
  (void)reader.read();
  for (int v = 1; v <= 5; ++v) {
    writer.back() = v;
    writer.publish();
  }
  EXPECT_EQ(reader.read(), 5);
  EXPECT_FALSE(reader.update());
}

// In any interleaving the writer's back slot is never the reader's front slot, and the reader
// always holds the most recent publication it has taken.
TEST(TripleBuffer, WriterNeverHoldsReadersSlotInRandomInterleavings) {
  std::mt19937 rng(5);
  auto [writer, reader] = make_triple_buffer<int>(0, 0, 0);
  int published = 0;
  for (int op = 0; op < 10000; ++op) {
    if (rng() % 2 == 0) {
      ASSERT_NE(&writer.back(), &reader.front());
      writer.back() = ++published;
      writer.publish();
    } else {
      const int seen = reader.read();
      ASSERT_EQ(seen, published);
    }
    ASSERT_NE(&writer.back(), &reader.front());
  }
}

// Two threads: each snapshot holds one value in every entry (a torn snapshot would mix two), and
// values never go backwards.
TEST(TripleBufferThreads, SnapshotsAreConsistentAndMonotonic) {
  struct Block {
    std::array<std::uint64_t, 64> v{};
  };
  constexpr std::uint64_t kWrites = 200000;
  auto [writer, reader] = make_triple_buffer<Block>({}, {}, {});
  std::atomic<bool> done{false};
  std::thread consumer([&, &reader = reader] {
    std::uint64_t last = 0;
    while (true) {
      const bool finished = done.load(std::memory_order_acquire);
      const Block& b = reader.read();
      for (std::uint64_t x : b.v) ASSERT_EQ(x, b.v[0]);
      ASSERT_GE(b.v[0], last);
      last = b.v[0];
      if (finished) break;
    }
    EXPECT_EQ(last, kWrites);
  });
  for (std::uint64_t k = 1; k <= kWrites; ++k) {
    writer.back().v.fill(k);
    writer.publish();
  }
  done.store(true, std::memory_order_release);
  consumer.join();
}

}  // namespace
}  // namespace qel::dsp
