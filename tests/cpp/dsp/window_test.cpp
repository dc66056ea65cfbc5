/*
 * Checks the window generator, which places a window of a given length in the middle of a
 * zero-filled frame. Short windows are compared with values worked out by hand, including odd
 * padding and single-sample windows, and long ones with the cosine formulas evaluated in double
 * precision. The last test covers lengths that do not fit the frame.
 */
#include "dsp/window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "dsp_test_util.h"

namespace qel::dsp {
namespace {

using model::WindowSymmetry;
using model::WindowType;

struct WindowCase {
  std::size_t n;
  std::size_t w;
  WindowType type;
  WindowSymmetry symmetry;
  std::vector<float> expected;
};

class WindowValues : public ::testing::TestWithParam<WindowCase> {};

TEST_P(WindowValues, MatchHandComputedValues) {
  const WindowCase& c = GetParam();
  const std::vector<float> got = generate_window(c.n, c.w, c.type, c.symmetry);
  // Stops the test on a size mismatch, since the loop below indexes both vectors by the same
  // count.
  ASSERT_EQ(got.size(), c.expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-6f) << i;
}

// In the first row the window starts at (8 - 4) / 2 = 2, and index 2 is still 0 because a Hann
// window begins at zero. A one-sample window is 1 by rule: the symmetric divisor w - 1 would be 0,
// and the periodic Blackman formula would give 0.42 - 0.5 + 0.08 = 0.
INSTANTIATE_TEST_SUITE_P(
    Table, WindowValues,
    ::testing::Values(
        WindowCase{
            8, 4, WindowType::Hann, WindowSymmetry::Periodic, {0, 0, 0, 0.5f, 1, 0.5f, 0, 0}},
        WindowCase{4, 4, WindowType::Hann, WindowSymmetry::Symmetric, {0, 0.75f, 0.75f, 0}},
        // Odd padding: the window starts at (7 - 4) / 2 = 1.
        WindowCase{7, 4, WindowType::Hann, WindowSymmetry::Periodic, {0, 0, 0.5f, 1, 0.5f, 0, 0}},
        WindowCase{5, 1, WindowType::Hann, WindowSymmetry::Symmetric, {0, 0, 1, 0, 0}},
        WindowCase{1, 1, WindowType::Blackman, WindowSymmetry::Periodic, {1}},
        WindowCase{4, 4, WindowType::Hamming, WindowSymmetry::Periodic, {0.08f, 0.54f, 1, 0.54f}},
        WindowCase{
            5, 5, WindowType::Hamming, WindowSymmetry::Symmetric, {0.08f, 0.54f, 1, 0.54f, 0.08f}},
        WindowCase{4, 4, WindowType::Blackman, WindowSymmetry::Periodic, {0, 0.34f, 1, 0.34f}},
        WindowCase{
            6, 5, WindowType::Blackman, WindowSymmetry::Symmetric, {0, 0.34f, 1, 0.34f, 0, 0}},
        // A type value outside the three names falls back to Blackman.
        WindowCase{
            4, 4, static_cast<WindowType>(7), WindowSymmetry::Periodic, {0, 0.34f, 1, 0.34f}}));

// Long windows against the textbook formulas in double precision.
struct FormulaCase {
  std::size_t n;
  std::size_t w;
  WindowType type;
  WindowSymmetry symmetry;
};

class WindowFormula : public ::testing::TestWithParam<FormulaCase> {};

TEST_P(WindowFormula, MatchesDoublePrecisionFormula) {
  const FormulaCase& c = GetParam();
  const std::vector<float> got = generate_window(c.n, c.w, c.type, c.symmetry);
  ASSERT_EQ(got.size(), c.n);
  // Integer division puts the spare zero of an odd padding after the window: 333 - 200 = 133 gives
  // 66 zeros before and 67 after. It needs w <= n, as the unsigned difference would otherwise
  // wrap.
  const std::size_t start = (c.n - c.w) / 2;
  // A symmetric window reaches its end value on the last sample; a periodic one stops a step
  // short, so that its repetition continues smoothly. Symmetric rows need w of at least 2, or the
  // divisor is 0.
  const double d = static_cast<double>(c.symmetry == WindowSymmetry::Symmetric ? c.w - 1 : c.w);
  for (std::size_t i = 0; i < c.n; ++i) {
    double expected = 0.0;
    if (i >= start && i < start + c.w) {
      const double phi = 2.0 * std::numbers::pi * static_cast<double>(i - start) / d;
      switch (c.type) {
        case WindowType::Hann:
          expected = 0.5 - 0.5 * std::cos(phi);
          break;
        case WindowType::Hamming:
          expected = 0.54 - 0.46 * std::cos(phi);
          break;
        case WindowType::Blackman:
          expected = 0.42 - 0.5 * std::cos(phi) + 0.08 * std::cos(2.0 * phi);
          break;
      }
    }
    EXPECT_NEAR(got[i], expected, 2e-6) << i;
  }
}

// Each type appears once periodic and filling its frame, and once symmetric with padding on both
// sides.
INSTANTIATE_TEST_SUITE_P(
    Table, WindowFormula,
    ::testing::Values(FormulaCase{960, 960, WindowType::Hann, WindowSymmetry::Periodic},
                      FormulaCase{882, 700, WindowType::Hann, WindowSymmetry::Symmetric},
                      FormulaCase{441, 441, WindowType::Hamming, WindowSymmetry::Periodic},
                      FormulaCase{512, 301, WindowType::Hamming, WindowSymmetry::Symmetric},
                      FormulaCase{320, 320, WindowType::Blackman, WindowSymmetry::Periodic},
                      FormulaCase{333, 200, WindowType::Blackman, WindowSymmetry::Symmetric}));

TEST(WindowErrors, WindowLengthOutsideFrameIsRefused) {
  // The pairs are a length below 1, a length one past the frame, and an empty frame, for which no
  // length is valid.
  for (auto [n, w] : {std::pair<std::size_t, std::size_t>{8, 0}, {8, 9}, {0, 0}}) {
    EXPECT_EQ(testing::fatal_message(
                  [&] { (void)generate_window(n, w, WindowType::Hann, WindowSymmetry::Periodic); }),
              "window_size must be in [1, fft_size]")
        << n << " " << w;
  }
}

}  // namespace
}  // namespace qel::dsp
