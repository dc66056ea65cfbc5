/*
 * Checks how one memory block is divided into a linear, a stack and a heap region, in that order.
 * Parameterised cases compare sizes and offsets with values worked out by hand, and another set
 * feeds sizes that cannot be represented and expects an error result instead of a block. The
 * remaining tests fill the regions to their limits, check when the set counts as fully released,
 * and use a set that was never created. Results are tested with ok() before value() or error() is
 * taken.
 */
#include <gtest/gtest.h>

#include <limits>

#include "arena_test_util.h"
#include "lattix/arena.h"

namespace qel::lattix {
namespace {

using test::aligned64;

// Largest size_t; the overflow cases are built just below it or from its half.
constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

// The three requested sizes in bytes, followed by the block size and offsets they must lead to.
// The linear region has no offset field because it starts the block.
struct LayoutCase {
  const char* name;
  std::size_t linear, stack, heap;
  std::size_t block_size;
  std::size_t stack_offset, heap_offset;
};

class ArenaSetLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ArenaSetLayout, LaysOutLinearStackHeapInOneZeroedBlock) {
  const LayoutCase& c = GetParam();
  auto r = ArenaSet::create(c.linear, c.stack, c.heap);
  ASSERT_TRUE(r.ok());
  ArenaSet& a = r.value();
  EXPECT_EQ(a.block_size(), c.block_size);
  EXPECT_TRUE(aligned64(a.block()));
  EXPECT_EQ(a.linear().base(), a.block());
  EXPECT_EQ(a.stack().base(), a.block() + c.stack_offset);
  EXPECT_EQ(a.heap().base(), a.block() + c.heap_offset);
  EXPECT_EQ(a.linear().capacity(), c.linear);
  EXPECT_EQ(a.stack().capacity(), c.stack);
  EXPECT_EQ(a.heap().capacity(), c.heap);
  // Covers the padding between regions too, since the loop runs over the whole block.
  for (std::size_t i = 0; i < a.block_size(); ++i) ASSERT_EQ(a.block()[i], std::byte{0});
  EXPECT_TRUE(a.all_released());
}

// Linear and stack sizes are rounded up to 64 bytes, the heap size is not: 100 becomes 128, 200
// becomes 256, so the heap starts at 384 and the block is 384 + 300 = 684 bytes. Three zero sizes
// still give a block of one byte.
INSTANTIATE_TEST_SUITE_P(Sizes, ArenaSetLayout,
                         ::testing::Values(LayoutCase{"Unrounded", 100, 200, 300, 684, 128, 384},
                                           LayoutCase{"Multiples", 64, 128, 256, 448, 64, 192},
                                           LayoutCase{"HeapOnly", 0, 0, 10, 10, 0, 0},
                                           LayoutCase{"AllZero", 0, 0, 0, 1, 0, 0}),
                         [](const auto& info) { return info.param.name; });

TEST(ArenaSet, RegionsDoNotOverlap) {
  auto r = ArenaSet::create(100, 200, 300);
  ASSERT_TRUE(r.ok());
  ArenaSet& a = r.value();
  // Fill each region completely; the neighbours' first bytes stay zero.
  float* lin = a.linear().allocate_zeroed(25);
  for (int i = 0; i < 25; ++i) lin[i] = 1.0f;
  auto s = a.stack().allocate(50);
  for (int i = 0; i < 50; ++i) s.data[i] = 2.0f;
  auto h = a.heap().create_allocation(75);
  EXPECT_EQ(reinterpret_cast<const std::byte*>(h.data), a.block() + 384);
  for (int i = 0; i < 75; ++i) h.data[i] = 3.0f;
  EXPECT_EQ(lin[25], 0.0f);     // padding between linear and stack
  EXPECT_EQ(s.data[50], 0.0f);  // padding between stack and heap
  EXPECT_EQ(a.stack().used(), 200u);
  EXPECT_EQ(a.heap().free_bytes(), 0u);
  // The stack and heap allocations are handed back, the linear one is not, and the set still
  // reports itself released.
  a.stack().release(s.slot);
  a.heap().release(h.record);
  EXPECT_TRUE(a.all_released());
}

TEST(ArenaSet, ZeroByteHeapAllocationCountsAsLive) {
  auto r = ArenaSet::create(0, 0, 256);
  ASSERT_TRUE(r.ok());
  ArenaSet& a = r.value();
  const auto h = a.heap().create_allocation(0);
  // The heap starts on a 64-byte boundary, so no padding is needed and used() stays 0. Whether
  // something is live therefore cannot be derived from the byte count.
  EXPECT_EQ(a.heap().used(), 0u);
  EXPECT_FALSE(a.all_released());
  a.heap().release(h.record);
  EXPECT_TRUE(a.all_released());
}

struct OverflowCase {
  const char* name;
  std::size_t linear, stack, heap;
};

class ArenaSetOverflow : public ::testing::TestWithParam<OverflowCase> {};

TEST_P(ArenaSetOverflow, IsReportedAsTooManyElements) {
  const OverflowCase& c = GetParam();
  // The size calculation and the creation are checked separately, so both must report the same
  // error.
  auto size = ArenaSet::block_size_for(c.linear, c.stack, c.heap);
  ASSERT_FALSE(size.ok());
  EXPECT_EQ(size.error(), AllocError::TooManyElements);
  auto set = ArenaSet::create(c.linear, c.stack, c.heap);
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(), AllocError::TooManyElements);
}

// The first two wrap when rounded up to 64. In SumWraps each half rounds to 2^63 on a 64-bit
// target, and two of them already wrap. HeapWraps passes the limit only in the sum, 64 + kMax -
// 32. The last one, kMax / 2 + 1, wraps nowhere and needs a separate upper limit.
INSTANTIATE_TEST_SUITE_P(Sizes, ArenaSetOverflow,
                         ::testing::Values(OverflowCase{"LinearRoundingWraps", kMax - 10, 0, 0},
                                           OverflowCase{"StackRoundingWraps", 0, kMax, 0},
                                           OverflowCase{"SumWraps", kMax / 2, kMax / 2, kMax / 2},
                                           OverflowCase{"HeapWraps", 64, 0, kMax - 32},
                                           OverflowCase{"BeyondAddressSpace", 0, 0, kMax / 2 + 1}),
                         [](const auto& info) { return info.param.name; });

TEST(ArenaSet, ErrorKindsHaveNames) {
  EXPECT_STREQ(alloc_error_name(AllocError::TooManyElements), "TooManyElements");
  EXPECT_STREQ(alloc_error_name(AllocError::ZeroAlloc), "ZeroAlloc");
  EXPECT_STREQ(alloc_error_name(AllocError::InvalidAlign), "InvalidAlign");
}

TEST(ArenaSet, EmptySetRefusesUse) {
  // A default-constructed set owns no block, so an accessor must stop with a message instead of
  // returning a region.
  ArenaSet empty;
  EXPECT_FALSE(empty.valid());
  EXPECT_EQ(test::fatal_message([&] { (void)empty.stack(); }), "ArenaSet used before creation");
}

}  // namespace
}  // namespace qel::lattix
