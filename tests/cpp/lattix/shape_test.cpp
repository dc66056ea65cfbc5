/*
 * Checks shape arithmetic: building standard row-major layouts, rewriting them in place by
 * reshape, flatten and unsqueeze, and turning ranges into views. Tables of named cases feed
 * parameterised tests, each of which builds its input, runs one operation and compares the outcome
 * with literal expectations. Refused arguments go through fatal_message, which hands the failure
 * text back so that a test can still examine the shape afterwards. Strides and offsets count
 * elements, not bytes.
 */
#include "lattix/shape.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "arena_test_util.h"

namespace qel::lattix {
namespace {

using test::fatal_message;
using Dims = std::vector<std::size_t>;
using Dims4 = std::array<std::size_t, 4>;

TEST(ShapeStandard, RightAlignsDimsAndFillsLeadingStridesWithTheCount) {
  const Shape s = Shape::standard({2, 3});
  EXPECT_EQ(s.ndim, 2u);
  EXPECT_EQ(s.dims, (Dims4{1, 1, 2, 3}));
  // Strides build up from the right: 1, then 3, then 2 * 3 = 6. The two unused leading slots
  // repeat that total of 6, so code that compares strides must expect the count there and not 0 or
  // 1.
  EXPECT_EQ(s.strides, (Dims4{6, 6, 3, 1}));
  EXPECT_TRUE(s.is_standard_layout());
  // The two with_dim() calls must refer to the same storage inside s, otherwise begin and end
  // would not form a valid pair.
  EXPECT_EQ(Dims(s.with_dim().begin(), s.with_dim().end()), (Dims{2, 3}));
  EXPECT_EQ(s.numel(), 6u);
}

TEST(ShapeStandard, RejectsDimensionCountsOutsideOneToFour) {
  EXPECT_EQ(fatal_message([] { (void)Shape::standard(std::span<const std::size_t>()); }),
            "ndim must be between 1 and 4");
  EXPECT_EQ(fatal_message([] {
              (void)Shape::standard({1, 2, 3, 4, 5});
            }),
            "ndim must be between 1 and 4");
}

struct ReshapeCase {
  const char* name;
  Dims input;
  // Signed because -1 marks the one dimension to be worked out from the element count.
  std::array<std::int64_t, 4> targets;
  Dims4 dims;
  Dims4 strides;
};

class ReshapeInfer : public ::testing::TestWithParam<ReshapeCase> {};

TEST_P(ReshapeInfer, GivesFourDimStandardLayout) {
  const ReshapeCase& c = GetParam();
  Shape s = Shape::standard(c.input);
  s.reshape_infer(c.targets[0], c.targets[1], c.targets[2], c.targets[3]);
  // The result has four active dimensions even when the input had one and some targets are 1.
  EXPECT_EQ(s.ndim, 4u);
  EXPECT_EQ(s.dims, c.dims);
  EXPECT_EQ(s.strides, c.strides);
}

// In InnerWildcard the 24 elements divided by 1 * 4 * 1 give 6 for the wildcard, and the strides
// from the right are 1, 1 * 1 = 1, 4 * 1 = 4 and 6 * 4 = 24. In EmptyTensor the wildcard becomes 0
// / 5 = 0, which is accepted because the other targets multiply to a nonzero number.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReshapeInfer,
    ::testing::Values(
        ReshapeCase{"LeadingWildcard", {12}, {-1, 4, 1, 1}, {3, 4, 1, 1}, {4, 1, 1, 1}},
        ReshapeCase{"InnerWildcard", {2, 3, 4}, {1, -1, 4, 1}, {1, 6, 4, 1}, {24, 4, 1, 1}},
        ReshapeCase{"NoWildcard", {2, 6}, {2, 2, 3, 1}, {2, 2, 3, 1}, {6, 3, 1, 1}},
        ReshapeCase{"EmptyTensor", {0, 5}, {-1, 5, 1, 1}, {0, 5, 1, 1}, {5, 1, 1, 1}},
        // Without a wildcard the targets are taken as given, as long as they stay in the data.
        ReshapeCase{"NoWildcardFewerElements", {12}, {1, 1, 1, 11}, {1, 1, 1, 11}, {11, 11, 11, 1}}),
    [](const auto& info) { return info.param.name; });

struct ReshapeErrorCase {
  const char* name;
  Dims input;
  std::array<std::int64_t, 4> targets;
  const char* message;
};

class ReshapeInferError : public ::testing::TestWithParam<ReshapeErrorCase> {};

TEST_P(ReshapeInferError, StopsAndLeavesTheShape) {
  const ReshapeErrorCase& c = GetParam();
  Shape s = Shape::standard(c.input);
  // The copy is taken before the refused call, so the last check shows that validation finishes
  // before any field is written.
  const Shape before = s;
  EXPECT_EQ(fatal_message(
                [&] { s.reshape_infer(c.targets[0], c.targets[1], c.targets[2], c.targets[3]); }),
            c.message);
  EXPECT_EQ(s, before);
}

// WildcardDoesNotDivide leaves a remainder of 2 from 12 / 5. CountGrows asks for 16 elements out
// of 12, and CountGrowsByOne pins the exact limit with 13. MinusTwo shows that negative targets
// other than -1 are refused and not read as wildcards.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReshapeInferError,
    ::testing::Values(
        ReshapeErrorCase{
            "TwoWildcards", {12}, {-1, -1, 3, 4}, "Cannot have multiple wildcards in reshape"},
        ReshapeErrorCase{"MinusTwo", {12}, {-2, 4, 1, 1}, "Invalid reshape input"},
        // Would divide by zero.
        ReshapeErrorCase{"WildcardBesideZero", {12}, {-1, 0, 1, 1}, "Invalid reshape input"},
        ReshapeErrorCase{"WildcardDoesNotDivide", {12}, {-1, 5, 1, 1}, "Invalid reshape input"},
        // More elements than the data holds would let views read past it.
        ReshapeErrorCase{"CountGrows", {12}, {2, 2, 2, 2}, "Invalid reshape input"},
        ReshapeErrorCase{"CountGrowsByOne", {12}, {1, 1, 1, 13}, "Invalid reshape input"}),
    [](const auto& info) { return info.param.name; });

TEST(ReshapeInfer, RejectsBadNdim) {
  Shape s;
  // Shape::standard refuses a count of 0, so the bad value is written straight into the field.
  s.ndim = 0;
  EXPECT_EQ(fatal_message([&] { s.reshape_infer(-1, 1, 1, 1); }), "ndim must be between 1 and 4");
}

struct RewriteCase {
  const char* name;
  Dims input;
  std::function<void(Shape&)> op;
  // Only the active dimensions are listed; the test turns them into a full shape with
  // Shape::standard.
  Dims expected;
};

class ShapeRewrite : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(ShapeRewrite, GivesStandardLayout) {
  const RewriteCase& c = GetParam();
  Shape s = Shape::standard(c.input);
  c.op(s);
  EXPECT_EQ(s, Shape::standard(c.expected));
}

// Flatten ranges are half-open: flatten_range(0, 2) on {1, 8, 2, 3} merges dimensions 0 and 1 into
// 1 * 8 = 8, while flatten_range(1, 2) covers a single dimension and changes nothing. An unsqueeze
// index may equal ndim, as in UnsqueezeBack, which appends a trailing 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShapeRewrite,
    ::testing::Values(
        RewriteCase{
            "FlattenTrailing", {1, 8, 2, 3}, [](Shape& s) { s.flatten_from(2); }, {1, 8, 6}},
        RewriteCase{
            "FlattenLeading", {1, 8, 2, 3}, [](Shape& s) { s.flatten_range(0, 2); }, {8, 2, 3}},
        RewriteCase{"FlattenAll", {2, 3, 4}, [](Shape& s) { s.flatten_from(0); }, {24}},
        RewriteCase{"FlattenSingle", {2, 3}, [](Shape& s) { s.flatten_range(1, 2); }, {2, 3}},
        RewriteCase{"UnsqueezeInner", {1, 1, 5}, [](Shape& s) { s.unsqueeze(1); }, {1, 1, 1, 5}},
        RewriteCase{"UnsqueezeFront", {3}, [](Shape& s) { s.unsqueeze(0); }, {1, 3}},
        RewriteCase{"UnsqueezeBack", {3, 2}, [](Shape& s) { s.unsqueeze(2); }, {3, 2, 1}},
        RewriteCase{"UnsqueezeTwice",
                    {4, 7},
                    [](Shape& s) {
                      s.unsqueeze(0);
                      // The second call works on {1, 4, 7} and reaches the limit of four
                      // dimensions.
                      s.unsqueeze(0);
                    },
                    {1, 1, 4, 7}}),
    [](const auto& info) { return info.param.name; });

// Unsqueezing four dimensions would need a fifth. For the two-dimensional shape, 3 is one past the
// last allowed unsqueeze index, the range 1 to 3 ends beyond ndim, and 1 to 1 is empty. The final
// comparison covers all three refusals at once.
TEST(ShapeRewrite, RejectsOutOfRangeArguments) {
  Shape four = Shape::standard({1, 2, 3, 4});
  EXPECT_EQ(fatal_message([&] { four.unsqueeze(0); }), "ndim must be between 1 and 4");
  Shape two = Shape::standard({2, 3});
  EXPECT_EQ(fatal_message([&] { two.unsqueeze(3); }), "Invalid unsqueeze index");
  EXPECT_EQ(fatal_message([&] { two.flatten_range(1, 3); }), "Invalid flatten range");
  EXPECT_EQ(fatal_message([&] { two.flatten_range(1, 1); }), "Invalid flatten range");
  EXPECT_EQ(two, Shape::standard({2, 3}));
}

struct ViewCase {
  const char* name;
  Dims dims;
  // Strides of the parent; the view must keep them unchanged, since slicing only moves the start
  // and shortens dimensions.
  Dims strides;
  std::vector<Range> ranges;
  Dims view_dims;
  std::size_t offset;
  // One past the last element the view can reach, not offset plus the element count.
  std::size_t end_offset;
};

class ViewInfoCases : public ::testing::TestWithParam<ViewCase> {};

TEST_P(ViewInfoCases, GivesDimsAndOffsets) {
  const ViewCase& c = GetParam();
  const ViewInfo v = calculate_view_info(c.ranges, c.dims, c.strides);
  EXPECT_EQ(Dims(v.shape.with_dim().begin(), v.shape.with_dim().end()), c.view_dims);
  EXPECT_EQ(Dims(v.shape.active_strides().begin(), v.shape.active_strides().end()), c.strides);
  // Unused leading dimensions must stay 1. The subtraction is unsigned, so a case may list at most
  // four dimensions.
  for (std::size_t i = 0; i < 4 - c.dims.size(); ++i) EXPECT_EQ(v.shape.dims[i], 1u);
  EXPECT_EQ(v.offset, c.offset);
  EXPECT_EQ(v.end_offset, c.end_offset);
}

// Negative bounds count from the end of the dimension, so -2 in a dimension of 5 starts at 3.
// FourDims starts at 1 * 60 + 1 * 20 + 0 * 5 + 2 * 1 = 82; its last element lies one step further
// in the second and fourth dimensions, at 82 + 20 + 1 = 103, so the end is 104. An empty range
// gives 0 for both offsets, even though it starts at 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, ViewInfoCases,
    ::testing::Values(ViewCase{"LastTwoOfFive", {5}, {1}, {{-2, kToEnd}}, {2}, 3, 5},
                      ViewCase{"LastTwoOfFiveStrided", {5}, {7}, {{-2, kToEnd}}, {2}, 21, 29},
                      ViewCase{"NegativeEnd", {5}, {1}, {{0, -1}}, {4}, 0, 4},
                      ViewCase{
                          "Columns", {4, 5}, {5, 1}, {{0, kToEnd}, {-2, kToEnd}}, {4, 2}, 3, 20},
                      ViewCase{"Rows", {4, 5}, {5, 1}, {{1, 3}, {0, kToEnd}}, {2, 5}, 5, 15},
                      ViewCase{"Transposed", {3, 2}, {1, 3}, {{1, 2}, {0, 2}}, {1, 2}, 1, 5},
                      ViewCase{"FourDims",
                               {2, 3, 4, 5},
                               {60, 20, 5, 1},
                               {{1, 2}, {1, kToEnd}, {0, 1}, {2, 4}},
                               {1, 2, 1, 2},
                               82,
                               104},
                      ViewCase{"Empty", {5}, {1}, {{2, 2}}, {0}, 0, 0}),
    [](const auto& info) { return info.param.name; });

// Only the outermost dimension is narrowed, so the selected elements have no gaps between them.
// The offset is one outer step of 3 * 4 = 12.
TEST(ViewInfo, ContiguousSliceStaysStandardLayout) {
  const Shape parent = Shape::standard({2, 3, 4});
  const std::vector<Range> ranges{{1, 2}, {0, kToEnd}, {0, kToEnd}};
  const ViewInfo v = calculate_view_info(ranges, parent);
  EXPECT_TRUE(v.shape.is_standard_layout());
  EXPECT_EQ(v.offset, 12u);
}

struct ViewErrorCase {
  const char* name;
  std::vector<Range> ranges;
  const char* message;
};

class ViewInfoErrors : public ::testing::TestWithParam<ViewErrorCase> {};

TEST_P(ViewInfoErrors, Stop) {
  const ViewErrorCase& c = GetParam();
  const Dims dims{4, 5};
  const Dims strides{5, 1};
  EXPECT_EQ(fatal_message([&] { (void)calculate_view_info(c.ranges, dims, strides); }), c.message);
}

// The parent is {4, 5}. StartBeforeBegin resolves to 4 - 5 = -1, and EndPastDim ends at 6 in a
// dimension of 5. An empty list is reported as a bad dimension count, not as a mismatch with the
// two dimensions.
INSTANTIATE_TEST_SUITE_P(
    Cases, ViewInfoErrors,
    ::testing::Values(
        ViewErrorCase{"EndPastDim", {{0, kToEnd}, {0, 6}}, "View range out of bounds"},
        ViewErrorCase{"StartAfterEnd", {{3, 2}, {0, kToEnd}}, "View range out of bounds"},
        ViewErrorCase{"StartBeforeBegin", {{-5, kToEnd}, {0, kToEnd}}, "View range out of bounds"},
        ViewErrorCase{"TooFewRanges", {{0, kToEnd}}, "View ranges do not match the dimensions"},
        ViewErrorCase{"NoRanges", {}, "ndim must be between 1 and 4"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qel::lattix
