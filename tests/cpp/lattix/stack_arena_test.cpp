#include "lattix/stack_arena.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <vector>

#include "arena_test_util.h"
#include "lattix/tensor.h"

namespace qel::lattix {
namespace {

using test::aligned64;
using test::fatal_message;
using test::Region;

struct ReleaseOrderCase {
  const char* name;
  std::array<int, 3> order;  // indices of A, B, C in release order
  // Bytes used and slot count after each release.
  std::array<std::size_t, 3> used;
  std::array<std::uint32_t, 3> slots;
};

class StackReleaseOrder : public ::testing::TestWithParam<ReleaseOrderCase> {};

// Three temporaries of 64 bytes each: space returns only once every later slot is dead.
TEST_P(StackReleaseOrder, ReclaimsOnlyBelowTheHighestLiveSlot) {
  const ReleaseOrderCase& c = GetParam();
  Region region(1024);
  StackArena arena(region.base(), 1024);
  std::array<std::optional<TensorMut>, 3> t;
  for (auto& slot : t) slot.emplace(TensorMut::temporary_uninit(arena, {16}));
  ASSERT_EQ(arena.used(), 192u);
  ASSERT_EQ(arena.slot_count(), 3u);
  EXPECT_EQ(t[1]->data(), t[0]->data() + 16);
  EXPECT_EQ(t[2]->data(), t[1]->data() + 16);
  for (int step = 0; step < 3; ++step) {
    t[c.order[step]].reset();
    EXPECT_EQ(arena.used(), c.used[step]) << "after release " << step;
    EXPECT_EQ(arena.slot_count(), c.slots[step]) << "after release " << step;
  }
  EXPECT_EQ(arena.live_mask(), 0u);
  EXPECT_EQ(arena.peak(), 192u);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, StackReleaseOrder,
    ::testing::Values(
        // Releasing B first reclaims nothing; C then reclaims C and B; A empties the arena.
        ReleaseOrderCase{"BCA", {1, 2, 0}, {192, 64, 0}, {3, 1, 0}},
        ReleaseOrderCase{"CBA", {2, 1, 0}, {128, 64, 0}, {2, 1, 0}},
        ReleaseOrderCase{"ABC", {0, 1, 2}, {192, 192, 0}, {3, 3, 0}},
        ReleaseOrderCase{"ACB", {0, 2, 1}, {192, 128, 0}, {3, 2, 0}}),
    [](const auto& info) { return info.param.name; });

TEST(StackArena, ReclaimedSpaceIsReusedAtTheSameAddress) {
  Region region(1024);
  StackArena arena(region.base(), 1024);
  TensorMut a = TensorMut::temporary_uninit(arena, {10});
  const float* b_data = nullptr;
  {
    TensorMut b = TensorMut::temporary_uninit(arena, {3, 5});
    b_data = b.data();
  }
  TensorMut c = TensorMut::temporary_uninit(arena, {7});
  EXPECT_EQ(c.data(), b_data);
  EXPECT_EQ(arena.slot_count(), 2u);
}

struct ZeroCase {
  const char* name;
  std::size_t skew;
  std::size_t padding;
};

class StackZeroElements : public ::testing::TestWithParam<ZeroCase> {};

TEST_P(StackZeroElements, AreAlignedAndConsumeOnlyPadding) {
  const ZeroCase& c = GetParam();
  Region region(512, c.skew);
  StackArena arena(region.base(), 512);
  const auto a = arena.allocate(0);
  EXPECT_TRUE(aligned64(a.data));
  EXPECT_EQ(arena.used(), c.padding);
  EXPECT_EQ(arena.slot_count(), 1u);
  // The next request starts at the same aligned address.
  const auto b = arena.allocate(3);
  EXPECT_EQ(b.data, a.data);
  const auto z = arena.allocate(0);
  EXPECT_TRUE(aligned64(z.data));
  EXPECT_EQ(arena.used(), c.padding + 64u);  // 12 bytes of b, then padding to 64
  arena.release(z.slot);
  arena.release(b.slot);
  arena.release(a.slot);
  EXPECT_EQ(arena.used(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Bases, StackZeroElements,
                         ::testing::Values(ZeroCase{"AlignedBase", 0, 0},
                                           ZeroCase{"SkewedBase", 4, 60}),
                         [](const auto& info) { return info.param.name; });

TEST(StackArena, OverrunStopsBeforeWritingPastTheRegion) {
  Region region(256);
  StackArena arena(region.base(), 200);
  const auto a = arena.allocate(40);  // 160 bytes
  // 12 bytes would fit in the 40 left, but not after padding to the next 64-byte boundary.
  EXPECT_EQ(fatal_message([&] { (void)arena.allocate(3); }),
            "Stack arena overflow: 3 elements requested, 40 bytes free");
  EXPECT_EQ(arena.used(), 160u);
  EXPECT_EQ(arena.slot_count(), 1u);
  // A request whose byte count overflows is refused too.
  EXPECT_NE(fatal_message([&] { (void)arena.allocate(static_cast<std::size_t>(-1) / 2); }), "");
  arena.release(a.slot);
  // Exactly the capacity fits.
  const auto full = arena.allocate(50);
  EXPECT_EQ(arena.used(), 200u);
  // Empty requests at the end still succeed.
  const auto empty = arena.allocate(0);
  EXPECT_TRUE(aligned64(empty.data));
  EXPECT_EQ(arena.used(), 200u);
  arena.release(empty.slot);
  arena.release(full.slot);
}

TEST(StackArena, SixtyFifthSlotStops) {
  Region region(64);
  StackArena arena(region.base(), 64);
  std::vector<TensorMut> held;
  for (int i = 0; i < 64; ++i) held.push_back(TensorMut::temporary_uninit(arena, {0}));
  EXPECT_EQ(arena.live_mask(), ~std::uint64_t{0});
  EXPECT_EQ(fatal_message([&] { (void)arena.allocate(0); }), "Stack arena slot index out of range");
  held.clear();
  EXPECT_EQ(arena.slot_count(), 0u);
}

TEST(StackArena, ReleasingADeadSlotStops) {
  Region region(256);
  StackArena arena(region.base(), 256);
  const auto a = arena.allocate(4);
  arena.release(a.slot);
  EXPECT_EQ(fatal_message([&] { arena.release(a.slot); }), "Stack arena slot is not live");
  EXPECT_EQ(fatal_message([&] { arena.release(64); }), "Stack arena slot is not live");
}

TEST(StackArena, NestedUseStopsAsAlreadyBorrowed) {
  Region region(256);
  StackArena arena(region.base(), 256);
  std::optional<TensorMut> t(TensorMut::temporary_uninit(arena, {4}));
  {
    auto held = arena.borrow();
    EXPECT_EQ(fatal_message([&] { (void)arena.allocate(1); }), "already borrowed");
    // Dropping a temporary meanwhile must not terminate; its slot simply stays live.
    t.reset();
    EXPECT_EQ(arena.live_mask(), 1u);
  }
  EXPECT_EQ(arena.slot_count(), 1u);
  arena.release(0);
  EXPECT_EQ(arena.used(), 0u);
}

}  // namespace
}  // namespace qel::lattix
