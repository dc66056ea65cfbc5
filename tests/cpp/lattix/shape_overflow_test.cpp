// Shape and view arithmetic that would wrap: refused as an internal error, never a wrapped count
// or offset, and before any memory is touched for it.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "arena_test_util.h"
#include "lattix/heap_arena.h"
#include "lattix/linear_arena.h"
#include "lattix/shape.h"
#include "lattix/stack_arena.h"
#include "lattix/tensor.h"

namespace qel::lattix {
namespace {

using test::fatal_message;
using Dims = std::vector<std::size_t>;

constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
// The tests compare whole messages, so rewording either text in the library breaks them.
constexpr const char* kTooMany = "Tensor has too many elements";
constexpr const char* kOutside = "View range out of bounds";

struct CountCase {
  std::string name;
  Dims dims;
  std::optional<std::size_t> numel;  // nothing: refused
};

// GoogleTest calls this when it prints a parameter, so a failure shows the case name instead of
// raw bytes.
void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class ShapeCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(ShapeCount, FitsOrIsRefused) {
  const CountCase& c = GetParam();
  if (c.numel) {
    EXPECT_EQ(Shape::standard(c.dims).numel(), *c.numel);
    return;
  }
  EXPECT_EQ(fatal_message([&] { (void)Shape::standard(c.dims); }), kTooMany);
  // A shape assembled by hand (as a decoder or a reshape could) refuses to count too.
  Shape s;
  s.ndim = 4;
  // Dimensions are aligned to the end of the four slots: {2^32, 2^32} fills slots 2 and 3, and the
  // leading slots keep their defaults.
  for (std::size_t i = 0; i < c.dims.size(); ++i) s.dims[4 - c.dims.size() + i] = c.dims[i];
  EXPECT_EQ(fatal_message([&] { (void)s.numel(); }), kTooMany);
}

// In 64 bits the first three products are exactly 2^64 and would wrap to 0, while kMax * 2 would
// wrap to 2^64 - 2. The accepted cases reach up to the limit: 2^61 * 4 = 2^63 still fits. Case
// names become part of the test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShapeCount,
    ::testing::Values(CountCase{"TwoPow62TimesFour", {1ull << 62, 4, 1, 1}, std::nullopt},
                      CountCase{"TwoPow32Squared", {1ull << 32, 1ull << 32}, std::nullopt},
                      CountCase{"ThreeFactorsWrap", {1ull << 31, 1ull << 31, 4}, std::nullopt},
                      CountCase{"MaxTimesTwo", {kMax, 2}, std::nullopt},
                      CountCase{"TwoPow63Fits", {1ull << 61, 4, 1, 1}, 1ull << 63},
                      CountCase{"MaxTimesOne", {kMax, 1, 1, 1}, kMax},
                      CountCase{"ZeroDimIsNoElements", {1ull << 62, 0, 4}, 0}),
    [](const auto& info) { return info.param.name; });

// Every allocating constructor refuses an overflowing shape before it takes any memory.
TEST(ShapeCount, AllocationOfAnOverflowingShapeFailsBeforeTouchingMemory) {
  // The true count is 2^64, which wraps to 0. Unchecked, it would look like an empty request, and
  // the constructors would succeed with a shape far larger than its memory.
  const Dims wraps = {1ull << 62, 4, 1, 1};
  test::Region region(4096);
  StackArena stack(region.base(), 1024);
  HeapArena heap(region.base() + 1024, 1024);
  LinearArena linear(region.base() + 2048, 1024);
  EXPECT_EQ(fatal_message([&] { (void)TensorMut::boxed(wraps); }), kTooMany);
  EXPECT_EQ(fatal_message([&] { (void)TensorMut::temporary_uninit(stack, wraps); }), kTooMany);
  EXPECT_EQ(fatal_message([&] { (void)TensorMut::heap_uninit(heap, wraps); }), kTooMany);
  EXPECT_EQ(fatal_message([&] { (void)TensorMut::linear_zeroed(linear, wraps); }), kTooMany);
  EXPECT_EQ(stack.used(), 0u);
  EXPECT_EQ(heap.used(), 0u);
  EXPECT_EQ(linear.used(), 0u);
}

// Dims and strides list only the axes in use, outermost first. offset and end count floats from
// the start of the parent's data, with end one past the last element the view reaches.
struct ViewCase {
  std::string name;
  Dims dims;
  Dims strides;
  std::size_t len;  // elements the parent reaches
  std::vector<Range> ranges;
  std::size_t offset, end;  // of the view when it is accepted
  std::string refusal;      // empty: accepted
};

void PrintTo(const ViewCase& c, std::ostream* os) { *os << c.name; }

class ViewBounds : public ::testing::TestWithParam<ViewCase> {};

// slice only hands out views whose every element lies inside the parent's data.
TEST_P(ViewBounds, InsideTheParentOrRefused) {
  const ViewCase& c = GetParam();
  Shape s;
  s.ndim = c.dims.size();
  for (std::size_t i = 0; i < s.ndim; ++i) {
    s.dims[4 - s.ndim + i] = c.dims[i];
    s.strides[4 - s.ndim + i] = c.strides[i];
  }
  std::vector<float> data(c.len);
  const Tensor parent = Tensor::borrowed(data.data(), data.size(), s);
  // The parent is built outside the checked call, so the refusal has to come from slice.
  if (!c.refusal.empty()) {
    EXPECT_EQ(fatal_message([&] { (void)parent.slice(c.ranges); }), c.refusal);
    return;
  }
  const Tensor view = parent.slice(c.ranges);
  EXPECT_EQ(view.data(), data.data() + c.offset);
  // The length is the span the view reaches, gaps included. InnerColumn touches floats 1, 5 and 9,
  // so it runs from 1 to 10 and has length 9, not 3.
  EXPECT_EQ(view.len(), c.end - c.offset);
}

// FromTheEnd turns -2 into index 3 of 5, so with stride 2 it starts at float 6 and ends after
// float 8. In OffsetWraps, 2 * 2^63 would wrap to 0 and pass for the start of the data. In
// OffsetsSumWrap each offset fits and only their sum wraps; in ReachWraps the start is fine but
// the last row wraps. PastTheData needs floats 8 to 11 of a parent that holds only 11.
INSTANTIATE_TEST_SUITE_P(
    Cases, ViewBounds,
    ::testing::Values(
        ViewCase{"InnerColumn", {3, 4}, {4, 1}, 12, {{0, kToEnd}, {1, 2}}, 1, 10, ""},
        ViewCase{"FromTheEnd", {5}, {2}, 9, {{-2, kToEnd}}, 6, 9, ""},
        ViewCase{"Empty", {3, 4}, {4, 1}, 12, {{1, 1}, {0, kToEnd}}, 0, 0, ""},
        // Stride 2^64 - 1: element (1, 0) would lie one float before the tensor.
        ViewCase{"WrapsToOneBefore", {2, 2}, {kMax, 1}, 4, {{0, 2}, {0, 2}}, 0, 0, kOutside},
        ViewCase{"OffsetWraps", {4, 2}, {1ull << 63, 1}, 8, {{2, 3}, {0, 2}}, 0, 0, kOutside},
        ViewCase{"OffsetsSumWrap",
                 {2, 2},
                 {1ull << 63, 1ull << 63},
                 4,
                 {{1, 2}, {1, 2}},
                 0,
                 0,
                 kOutside},
        ViewCase{"ReachWraps", {3, 2}, {1ull << 63, 1}, 6, {{0, 3}, {0, 2}}, 0, 0, kOutside},
        ViewCase{"PastTheData",
                 {3, 4},
                 {4, 1},
                 11,
                 {{2, 3}, {0, kToEnd}},
                 0,
                 0,
                 "Tensor shape exceeds its data"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qel::lattix
