/*
 * Checks a bump allocator that hands out zeroed, 64-byte aligned floats from memory the caller
 * owns. Each test lays a LinearArena over a Region and watches the returned pointers and used(),
 * which counts alignment padding as well as payload. A request that does not fit, or that comes
 * while the arena is borrowed, has to stop with a fatal message, and rewind() makes the same
 * memory available again.
 */
#include "lattix/linear_arena.h"

#include <gtest/gtest.h>

#include <cstring>

#include "arena_test_util.h"
#include "lattix/tensor.h"

namespace qel::lattix {
namespace {

using test::aligned64;
using test::fatal_message;
using test::Region;

TEST(LinearArena, AllocationsAreAlignedZeroFilledAndMoveForward) {
  Region region(512);
  std::memset(region.base(), 0xff, 512);
  LinearArena arena(region.base(), 512);
  TensorMut a = TensorMut::linear_zeroed(arena, {3});
  TensorMut b = TensorMut::linear_zeroed(arena, {2, 5});
  EXPECT_EQ(a.storage_kind(), StorageKind::Borrowed);
  EXPECT_TRUE(aligned64(a.data()));
  EXPECT_TRUE(aligned64(b.data()));
  EXPECT_EQ(b.data(), a.data() + 16);
  // The first tensor needs only 12 bytes, but the second starts at the next 64-byte boundary, so
  // 52 bytes of padding count as used.
  EXPECT_EQ(arena.used(), 64u + 40u);
  for (std::size_t i = 0; i < b.len(); ++i) EXPECT_EQ(b.data()[i], 0.0f);
  EXPECT_EQ(b.shape(), Shape::standard({2, 5}));
}

TEST(LinearArena, ZeroElementRequestConsumesOnlyPadding) {
  Region region(256, 4);
  LinearArena arena(region.base(), 256);
  float* p = arena.allocate_zeroed(0);
  EXPECT_TRUE(aligned64(p));
  EXPECT_EQ(arena.used(), 60u);
  EXPECT_EQ(arena.allocate_zeroed(1), p);
}

TEST(LinearArena, OverrunStopsBeforeWritingPastTheRegion) {
  Region region(256);
  std::memset(region.base(), 0x7f, 256);
  LinearArena arena(region.base(), 100);
  (void)arena.allocate_zeroed(20);  // 80 bytes
  // After 80 bytes the next aligned offset is 128, past the 100-byte limit. The message reports
  // the 20 bytes left before padding.
  EXPECT_EQ(fatal_message([&] { (void)arena.allocate_zeroed(1); }),
            "Linear arena overflow: 1 elements requested, 20 bytes free");
  EXPECT_EQ(arena.used(), 80u);
  // Nothing past the region was touched.
  EXPECT_EQ(region.base()[100], std::byte{0x7f});
  // An empty request at the end succeeds and uses up what is left.
  EXPECT_TRUE(aligned64(arena.allocate_zeroed(0)));
  EXPECT_EQ(arena.used(), 100u);
  // This count times four bytes would wrap, so it must be refused before any size is computed from
  // it.
  EXPECT_NE(fatal_message([&] { (void)arena.allocate_zeroed(static_cast<std::size_t>(-1)); }), "");
}

TEST(LinearArena, RewindStartsOverAndZeroFillsAgain) {
  Region region(128);
  LinearArena arena(region.base(), 128);
  float* p = arena.allocate_zeroed(32);
  p[5] = 3.0f;
  arena.rewind();
  EXPECT_EQ(arena.used(), 0u);
  float* q = arena.allocate_zeroed(32);
  EXPECT_EQ(q, p);
  EXPECT_EQ(q[5], 0.0f);
}

TEST(LinearArena, NestedUseStopsAsAlreadyBorrowed) {
  Region region(128);
  LinearArena arena(region.base(), 128);
  auto held = arena.borrow();
  EXPECT_EQ(fatal_message([&] { (void)arena.allocate_zeroed(1); }), "already borrowed");
}

}  // namespace
}  // namespace qel::lattix
