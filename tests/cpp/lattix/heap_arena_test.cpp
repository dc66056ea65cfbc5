/*
 * Exercises a best-fit allocator that splits a fixed region into segments kept in address order
 * and merges free neighbours on release. Requests are counted in floats while segments are
 * measured in bytes, and data pointers are aligned to 64 bytes. The helper segments() walks the
 * list, checks its structure and returns a comparable copy, so many tests call it after a change
 * even when they ignore the result. Failure tests compare the message of the thrown Fatal, and
 * several then confirm that the arena still works.
 */
#include "lattix/heap_arena.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// A comparable copy of a segment without its links and record number, so that expected lists can
// be written as literals.
struct Seg {
  std::size_t offset;
  std::size_t size;
  bool free;
  bool operator==(const Seg&) const = default;
};

void PrintTo(const Seg& s, std::ostream* os) {
  *os << "{" << s.offset << ", " << s.size << (s.free ? ", free}" : ", used}");
}

// The segment list in address order, after checking that it is well linked, covers the region
// and never leaves two free neighbours unmerged.
std::vector<Seg> segments(const HeapArena& h) {
  std::vector<Seg> out;
  std::size_t expect_offset = 0;
  std::size_t used = 0;
  bool prev_free = false;
  std::optional<std::uint8_t> prev;
  h.for_each_segment([&](std::uint8_t i, const HeapArena::Segment& s) {
    EXPECT_EQ(s.offset, expect_offset);
    EXPECT_EQ(s.has_prev, prev.has_value());
    // The back link must name the record visited just before, which shows that both directions of
    // the list agree.
    if (prev) {
      EXPECT_EQ(s.prev, *prev);
    }
    EXPECT_FALSE(prev_free && s.free) << "unmerged free neighbours at " << s.offset;
    expect_offset += s.size;
    if (!s.free) used += s.size;
    prev_free = s.free;
    prev = i;
    out.push_back({static_cast<std::size_t>(s.offset), static_cast<std::size_t>(s.size), s.free});
  });
  // Together with the running offset this proves there are no gaps, no overlaps and no missing
  // tail.
  EXPECT_EQ(expect_offset, h.capacity());
  EXPECT_EQ(used, h.used());
  // A record is either in the list or spare; a lost one would make the sum fall short.
  EXPECT_EQ(out.size() + h.spare_count(), HeapArena::kRecords);
  return out;
}

TEST(HeapArena, StartsAsOneFreeSegmentAndHandsOutRecordsInOrder) {
  Region region(1024);
  HeapArena heap(region.base(), 1024);
  EXPECT_EQ(segments(heap), (std::vector<Seg>{{0, 1024, true}}));
  EXPECT_EQ(heap.first_segment(), 0u);
  EXPECT_EQ(heap.spare_count(), 63u);
  std::vector<std::uint8_t> records;
  // 16 floats take 64 bytes, so three requests end at 192 and leave 1024 - 192 = 832 bytes free.
  for (int i = 0; i < 3; ++i) records.push_back(heap.create_allocation(16).record);
  EXPECT_EQ(records, (std::vector<std::uint8_t>{0, 1, 2}));
  EXPECT_EQ(
      segments(heap),
      (std::vector<Seg>{{0, 64, false}, {64, 64, false}, {128, 64, false}, {192, 832, true}}));
  EXPECT_EQ(heap.segment(3).offset, 192u);  // the remainder went to record 3
  // The peak follows the end of the furthest allocation and does not include the free remainder.
  EXPECT_EQ(heap.peak_end(), 192u);
}

// Free segments of 128, 256 and 128 bytes in that order, separated by used ones.
class HeapBestFit : public ::testing::TestWithParam<std::pair<std::size_t, std::size_t>> {
 protected:
  void SetUp() override {
    // The sizes add up to exactly 704 bytes, so there is no free tail that could win a search. The
    // three small allocations stay in use and keep the released ones from merging.
    a_ = heap_.create_allocation(32);  // [0, 128)
    x_ = heap_.create_allocation(16);  // [128, 192)
    b_ = heap_.create_allocation(64);  // [192, 448)
    y_ = heap_.create_allocation(16);  // [448, 512)
    c_ = heap_.create_allocation(32);  // [512, 640)
    z_ = heap_.create_allocation(16);  // [640, 704): the whole region is in use
    heap_.release(a_.record);
    heap_.release(b_.record);
    heap_.release(c_.record);
    ASSERT_EQ(segments(heap_), (std::vector<Seg>{{0, 128, true},
                                                 {128, 64, false},
                                                 {192, 256, true},
                                                 {448, 64, false},
                                                 {512, 128, true},
                                                 {640, 64, false}}));
  }
  // Must be declared before heap_, which takes its base address during construction; members are
  // initialised in declaration order.
  Region region_{704};
  HeapArena heap_{region_.base(), 704};
  HeapArena::Allocation a_, x_, b_, y_, c_, z_;
};

TEST_P(HeapBestFit, TakesTheSmallestFittingSegmentFirstOfEquals) {
  const auto [bytes, offset] = GetParam();
  // 100 and 128 bytes fit all three gaps; the gaps at 0 and 512 are equally small and the lower
  // address wins. 132 bytes are too many for either, so the 256-byte gap at 192 is taken.
  const auto got = heap_.create_allocation(bytes / 4);
  EXPECT_EQ(reinterpret_cast<std::byte*>(got.data) - region_.base(),
            static_cast<std::ptrdiff_t>(offset));
  EXPECT_EQ(heap_.segment(got.record).offset, offset);
  // The segment is cut to the request, not rounded up: 132 bytes out of 256 leave a free segment
  // of 124.
  EXPECT_EQ(heap_.segment(got.record).size, bytes);
  segments(heap_);
}

INSTANTIATE_TEST_SUITE_P(Requests, HeapBestFit,
                         ::testing::Values(std::pair<std::size_t, std::size_t>{100, 0},
                                           std::pair<std::size_t, std::size_t>{128, 0},
                                           std::pair<std::size_t, std::size_t>{132, 192},
                                           std::pair<std::size_t, std::size_t>{256, 192}));

// A plain TEST_F works on this parameterised fixture because neither SetUp nor the body calls
// GetParam.
TEST_F(HeapBestFit, NothingFitsStopsWithTheFragmentationMessage) {
  // 65 floats need 260 bytes. 128 + 256 + 128 = 512 are free in total, but the largest single gap
  // holds 256.
  EXPECT_EQ(fatal_message([&] { (void)heap_.create_allocation(65); }),
            "Failed to allocate 260 bytes: memory is too fragmented (512 bytes free)");
  segments(heap_);
}

TEST_F(HeapBestFit, EmptyRequestTakesTheSmallestGapThatHoldsItsPadding) {
  const auto first = heap_.create_allocation(25);  // 100 bytes of the first 128
  EXPECT_EQ(first.data, reinterpret_cast<float*>(region_.base()));
  EXPECT_EQ(segments(heap_)[1], (Seg{100, 28, true}));
  // The 28-byte remainder is exactly the padding to the next 64-byte boundary.
  const auto empty = heap_.create_allocation(0);
  EXPECT_TRUE(aligned64(empty.data));
  // The address is also where the next used segment begins. That does no harm, since the
  // allocation has no elements to write.
  EXPECT_EQ(reinterpret_cast<std::byte*>(empty.data), region_.base() + 128);
  // The gap is used up completely, so its own record is handed out and nothing is split.
  EXPECT_EQ(empty.record, heap_.segment(first.record).next);
  EXPECT_EQ(segments(heap_)[1], (Seg{100, 28, false}));
}

// Three allocations that fill the region exactly, released in every order.
class HeapMerge : public ::testing::TestWithParam<std::array<int, 3>> {};

TEST_P(HeapMerge, ReleasingEverythingGivesTheSingleInitialSegment) {
  Region region(448);
  HeapArena heap(region.base(), 448);
  // Optionals let each tensor be destroyed at a chosen moment; reset() runs the destructor, which
  // releases the heap segment.
  std::array<std::optional<TensorMut>, 3> t;
  t[0].emplace(TensorMut::heap_uninit(heap, {2, 16}));  // 128 bytes
  t[1].emplace(TensorMut::heap_uninit(heap, {64}));     // 256 bytes
  t[2].emplace(TensorMut::heap_uninit(heap, {16}));     // 64 bytes
  EXPECT_EQ(heap.used(), 448u);
  EXPECT_EQ(heap.free_bytes(), 0u);
  for (int i : GetParam()) {
    t[i].reset();
    // Checks after each release, not just at the end, that no two free neighbours were left
    // unmerged.
    segments(heap);
  }
  EXPECT_EQ(segments(heap), (std::vector<Seg>{{0, 448, true}}));
  EXPECT_EQ(heap.first_segment(), 0u);
  EXPECT_EQ(heap.spare_count(), 63u);
  // The peak is a high-water mark and does not fall when memory is released.
  EXPECT_EQ(heap.peak_end(), 448u);
  // The arena is as good as new: the whole region can be taken at once.
  EXPECT_EQ(heap.create_allocation(112).record, 0u);
}

INSTANTIATE_TEST_SUITE_P(Orders, HeapMerge,
                         ::testing::Values(std::array<int, 3>{0, 1, 2}, std::array<int, 3>{0, 2, 1},
                                           std::array<int, 3>{1, 0, 2}, std::array<int, 3>{1, 2, 0},
                                           std::array<int, 3>{2, 0, 1},
                                           std::array<int, 3>{2, 1, 0}));

TEST(HeapArena, AdjacentSegmentsMergeInEitherOrder) {
  // Releasing a last makes it merge with the free segment after it, releasing b last with the one
  // before it. The used segment at 192 keeps the result apart from the free tail.
  for (bool first_then_second : {true, false}) {
    Region region(1024);
    HeapArena heap(region.base(), 1024);
    const auto a = heap.create_allocation(16);
    const auto b = heap.create_allocation(32);
    const auto keep = heap.create_allocation(16);
    heap.release(first_then_second ? a.record : b.record);
    heap.release(first_then_second ? b.record : a.record);
    EXPECT_EQ(segments(heap),
              (std::vector<Seg>{{0, 192, true}, {192, 64, false}, {256, 768, true}}));
    // This release has free neighbours on both sides and must join all three: 192 + 64 + 768 =
    // 1024.
    heap.release(keep.record);
    EXPECT_EQ(segments(heap), (std::vector<Seg>{{0, 1024, true}}));
  }
}

TEST(HeapArena, ZeroElementRequestIsAlignedAndConsumesOnlyPadding) {
  Region region(256, 4);  // base four bytes past alignment
  HeapArena heap(region.base(), 256);
  const auto a = heap.create_allocation(0);
  EXPECT_TRUE(aligned64(a.data));
  // From a base 4 bytes past a boundary, the next one is 60 bytes away, and the padding belongs to
  // the segment's size.
  EXPECT_EQ(heap.used(), 60u);
  EXPECT_EQ(heap.segment(a.record).size, 60u);
  const auto b = heap.create_allocation(1);
  // The second segment starts at offset 60, already aligned, so it needs no padding and shares the
  // address of the empty one.
  EXPECT_EQ(b.data, a.data);
  heap.release(a.record);
  heap.release(b.record);
  EXPECT_EQ(segments(heap), (std::vector<Seg>{{0, 256, true}}));
}

TEST(HeapArena, ExhaustionStopsWithTheFragmentationMessage) {
  Region region(256);
  HeapArena heap(region.base(), 256);
  EXPECT_EQ(fatal_message([&] { (void)heap.create_allocation(65); }),
            "Failed to allocate 260 bytes: memory is too fragmented (256 bytes free)");
  const auto a = heap.create_allocation(40);
  // The first 160 bytes leave 96, too few for the same request again.
  EXPECT_EQ(fatal_message([&] { (void)heap.create_allocation(40); }),
            "Failed to allocate 160 bytes: memory is too fragmented (96 bytes free)");
  heap.release(a.record);
  EXPECT_EQ(segments(heap), (std::vector<Seg>{{0, 256, true}}));
}

TEST(HeapArena, SplitWithoutASpareRecordStops) {
  // Room for 63 segments of 64 bytes and a free tail of 4224 - 4032 = 192 bytes.
  constexpr std::size_t kCap = 64 * 64 + 128;
  Region region(kCap);
  HeapArena heap(region.base(), kCap);
  std::vector<HeapArena::Allocation> held;
  for (int i = 0; i < 63; ++i) held.push_back(heap.create_allocation(16));
  // The 63 allocations and the tail occupy all 64 records.
  EXPECT_EQ(heap.spare_count(), 0u);
  // 64 bytes would fit into the tail of 192, but the remainder after the cut would need a record
  // of its own.
  EXPECT_EQ(fatal_message([&] { (void)heap.create_allocation(16); }),
            "No heap segment record available");
  // The failed request changed nothing; an exact fit needs no split.
  const auto whole = heap.create_allocation(48);
  EXPECT_EQ(heap.free_bytes(), 0u);
  heap.release(whole.record);
  for (const auto& a : held) heap.release(a.record);
  EXPECT_EQ(segments(heap), (std::vector<Seg>{{0, kCap, true}}));
}

TEST(HeapArena, ReleasingAFreeRecordStops) {
  Region region(256);
  HeapArena heap(region.base(), 256);
  const auto a = heap.create_allocation(4);
  heap.release(a.record);
  EXPECT_EQ(fatal_message([&] { heap.release(a.record); }), "Heap segment is not allocated");
  // Record 7 was never handed out here and is refused with the same message as a double release.
  EXPECT_EQ(fatal_message([&] { heap.release(7); }), "Heap segment is not allocated");
  EXPECT_EQ(segments(heap), (std::vector<Seg>{{0, 256, true}}));
}

TEST(HeapArena, NestedUseStopsAsAlreadyBorrowed) {
  Region region(256);
  HeapArena heap(region.base(), 256);
  // The borrow stays open as long as held lives, so the request below meets an arena that is
  // already in use.
  auto held = heap.borrow();
  EXPECT_EQ(fatal_message([&] { (void)heap.create_allocation(1); }), "already borrowed");
}

}  // namespace
}  // namespace qel::lattix
