/*
 * Checks how tensors own, hand over and release their storage, and how copies and slices read
 * through strides. Tensors drawn from an arena set give their space back when they are destroyed
 * or assigned over, which the tests observe through the arenas' counters. Borrowed tensors wrap a
 * local vector instead, so that the values read show which offsets were visited. Arenas and source
 * vectors are declared before the tensors that use them and therefore outlive them.
 */
#include "lattix/tensor.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "arena_test_util.h"
#include "lattix/arena.h"

namespace qel::lattix {
namespace {

using test::aligned64;
using test::fatal_message;

ArenaSet make_arenas() {
  auto r = ArenaSet::create(256, 1024, 1024);
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

// Reads numel() floats in a row from data(), which matches the logical order only in standard
// layout. Strided tensors have to go through copy_into_boxed first.
std::vector<float> contents(const Tensor& t) {
  EXPECT_TRUE(t.shape().is_standard_layout());
  return {t.data(), t.data() + t.shape().numel()};
}

TEST(TensorStorage, DroppingReleasesArenaStorage) {
  ArenaSet arenas = make_arenas();
  {
    TensorMut s = TensorMut::temporary_uninit(arenas.stack(), {4, 4});
    TensorMut h = TensorMut::heap_uninit(arenas.heap(), {2, 3});
    EXPECT_EQ(s.storage_kind(), StorageKind::StackTemporary);
    EXPECT_EQ(h.storage_kind(), StorageKind::HeapAllocation);
    EXPECT_TRUE(aligned64(s.data()));
    EXPECT_TRUE(aligned64(h.data()));
    EXPECT_EQ(s.shape(), Shape::standard({4, 4}));
    EXPECT_EQ(h.len(), 6u);
    EXPECT_FALSE(arenas.all_released());
  }
  EXPECT_TRUE(arenas.all_released());
  // Peaks outlast the release: 16 floats make 64 bytes on the stack, and 6 floats make 24 on the
  // heap.
  EXPECT_EQ(arenas.stack().peak(), 64u);
  EXPECT_EQ(arenas.heap().peak_end(), 24u);
}

TEST(TensorStorage, MovesTransferOwnershipAndReleaseOnce) {
  ArenaSet arenas = make_arenas();
  TensorMut outer;
  {
    TensorMut a = TensorMut::temporary_uninit(arenas.stack(), {8});
    TensorMut b = TensorMut::heap_uninit(arenas.heap(), {8});
    const float* heap_data = b.data();
    outer = std::move(a);
    Tensor frozen = std::move(b);  // writable to read-only keeps the storage
    EXPECT_EQ(frozen.data(), heap_data);
    EXPECT_EQ(frozen.storage_kind(), StorageKind::HeapAllocation);
    // A moved-from tensor turns into a borrowed one with null data, so its destructor has nothing
    // to give back and the allocation is released once, by frozen.
    EXPECT_EQ(b.storage_kind(), StorageKind::Borrowed);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(b.data(), nullptr);                        // NOLINT(bugprone-use-after-move)
  }
  // The heap tensor is gone, the moved stack temporary lives on.
  EXPECT_EQ(arenas.heap().used(), 0u);
  // Bit 0 is the slot first taken by a and now held by outer.
  EXPECT_EQ(arenas.stack().live_mask(), 1u);
  // Assigning over a tensor releases what it held.
  outer = TensorMut::boxed({2});
  EXPECT_TRUE(arenas.all_released());
}

TEST(TensorStorage, MovingTheArenaSetKeepsTemporariesValid) {
  ArenaSet arenas = make_arenas();
  TensorMut t = TensorMut::temporary_uninit(arenas.stack(), {8});
  // The tensor was made from the old set, yet its release has to reach the arena state that the
  // new set now owns.
  ArenaSet moved = std::move(arenas);
  // Assigning an empty tensor drops the slot here, before the new set is checked.
  t = TensorMut();
  EXPECT_TRUE(moved.all_released());
}

TEST(TensorStorage, BoxedIsOwnedZeroFilledAndAligned) {
  TensorMut t = TensorMut::boxed({3, 5});
  EXPECT_EQ(t.storage_kind(), StorageKind::Owned);
  EXPECT_TRUE(aligned64(t.data()));
  EXPECT_EQ(t.len(), 15u);
  EXPECT_EQ(contents(t.view()), std::vector<float>(15, 0.0f));
  // A zero dimension gives a valid tensor without elements, and copying its view must work too.
  TensorMut empty = TensorMut::boxed({0, 4});
  EXPECT_EQ(empty.len(), 0u);
  EXPECT_EQ(empty.view().copy_into_boxed().len(), 0u);
}

TEST(TensorStorage, HeapAllocationMustHoldItsShape) {
  ArenaSet arenas = make_arenas();
  const HeapArena::Allocation a = arenas.heap().create_allocation(6);
  // The shape needs 7 elements against a request for 6. The call takes over the allocation even
  // when it refuses the shape, so the caller must not release it again.
  EXPECT_EQ(fatal_message([&] {
              (void)TensorMut::from_heap_allocation(arenas.heap(), a, Shape::standard({7}));
            }),
            "Tensor shape exceeds its data");
  // The refused allocation was released rather than leaked.
  EXPECT_TRUE(arenas.all_released());
}

// Source data 0, 1, 2, ... viewed through a non-standard shape.
struct CopyCase {
  const char* name;
  // Number of floats in the source, which may exceed the element count of the shape: Strided4d
  // picks 16 out of 256.
  std::size_t source_len;
  Shape shape;
  std::vector<std::size_t> dims;
  std::vector<float> expected;
};

// Starts from the standard shape to get right-aligned dimensions, then overwrites the active
// strides only. With two dimensions they go to slots 2 and 3, while the leading slots keep the
// element count. Both lists need the same length, between 1 and 4.
Shape strided(std::vector<std::size_t> dims, std::vector<std::size_t> strides) {
  Shape s = Shape::standard(dims);
  for (std::size_t i = 0; i < dims.size(); ++i) s.strides[4 - dims.size() + i] = strides[i];
  return s;
}

class CopyIntoBoxed : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CopyIntoBoxed, CopiesInLogicalOrder) {
  const CopyCase& c = GetParam();
  std::vector<float> src(c.source_len);
  // Each source value equals its own index, so the expected lists are simply the offsets in the
  // order they are read.
  std::iota(src.begin(), src.end(), 0.0f);
  const Tensor view = Tensor::borrowed(src.data(), src.size(), c.shape);
  const Tensor copy = view.copy_into_boxed();
  EXPECT_EQ(copy.storage_kind(), StorageKind::Owned);
  EXPECT_EQ(copy.shape(), Shape::standard(c.dims));
  EXPECT_EQ(contents(copy), c.expected);
  EXPECT_TRUE(aligned64(copy.data()));
}

// In Permuted3d, index (0, 1, 1) reads 0 * 1 + 1 * 6 + 1 * 3 = 9, the fourth value. In Strided4d
// the last index reads 128 + 32 + 8 + 2 = 170.
INSTANTIATE_TEST_SUITE_P(
    Cases, CopyIntoBoxed,
    ::testing::Values(
        CopyCase{"Standard", 6, Shape::standard({2, 3}), {2, 3}, {0, 1, 2, 3, 4, 5}},
        // A (2, 3) row-major tensor seen transposed as (3, 2).
        CopyCase{"Transposed", 6, strided({3, 2}, {1, 3}), {3, 2}, {0, 3, 1, 4, 2, 5}},
        // The last two columns of a (3, 4) tensor: rows stay contiguous, the outer stride jumps.
        CopyCase{"ColumnSlice", 12, strided({3, 2}, {4, 1}), {3, 2}, {0, 1, 4, 5, 8, 9}},
        // A (2, 2, 3) tensor permuted to (3, 2, 2).
        CopyCase{"Permuted3d",
                 12,
                 strided({3, 2, 2}, {1, 6, 3}),
                 {3, 2, 2},
                 {0, 3, 6, 9, 1, 4, 7, 10, 2, 5, 8, 11}},
        // Every second element in each of four dimensions.
        CopyCase{"Strided4d",
                 16 * 16,
                 strided({2, 2, 2, 2}, {128, 32, 8, 2}),
                 {2, 2, 2, 2},
                 {0, 2, 8, 10, 32, 34, 40, 42, 128, 130, 136, 138, 160, 162, 168, 170}}),
    [](const auto& info) { return info.param.name; });

TEST(CopyIntoBoxed, RefusesAShapeReachingPastTheData) {
  std::vector<float> src(5);
  // Index (2, 1) would read 2 * 1 + 1 * 3 = 5, one past the last of the five floats. Borrowing
  // accepts the shape; the copy is what refuses it.
  const Tensor bad = Tensor::borrowed(src.data(), src.size(), strided({3, 2}, {1, 3}));
  EXPECT_EQ(fatal_message([&] { (void)bad.copy_into_boxed(); }), "Tensor shape exceeds its data");
}

TEST(TensorSlice, ViewsTheRangeOfItsParent) {
  std::vector<float> src(20);
  std::iota(src.begin(), src.end(), 0.0f);
  TensorMut parent = TensorMut::borrowed(src.data(), src.size(), Shape::standard({4, 5}));
  const Tensor cols = parent.slice({{0, kToEnd}, {-2, kToEnd}});
  EXPECT_EQ(cols.data(), src.data() + 3);
  // The length spans from the first to the last reachable element, gaps included: 20 - 3 = 17,
  // although the view has only 8 elements.
  EXPECT_EQ(cols.len(), 17u);
  EXPECT_EQ(contents(cols.copy_into_boxed()), (std::vector<float>{3, 4, 8, 9, 13, 14, 18, 19}));
  TensorMut row = parent.slice_mut({{2, 3}, {0, kToEnd}});
  // Row 2 starts at 2 * 5 = 10, and the write must show up in the source because a slice shares
  // its parent's storage.
  row.data()[0] = -1.0f;
  EXPECT_EQ(src[10], -1.0f);
  EXPECT_TRUE(row.shape().is_standard_layout());
}

}  // namespace
}  // namespace qel::lattix
