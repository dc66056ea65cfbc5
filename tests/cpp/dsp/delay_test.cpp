/*
 * Runs signals through Delay in place, block by block, and compares the result with the same
 * signal shifted by the delay and led by zeros. Fixed and changing block lengths are covered, as
 * are a restart through clear and a block too large for the line. Comparisons are exact because
 * samples are moved, not computed.
 */
#include "dsp/delay.h"

#include <gtest/gtest.h>

#include <vector>

#include "dsp_test_util.h"

namespace qel::dsp {
namespace {

struct DelayCase {
  std::size_t delay;
  std::size_t block;
};

class DelayLine : public ::testing::TestWithParam<DelayCase> {};

TEST_P(DelayLine, OutputsDelayZerosThenInputUnchanged) {
  const auto [delay, block] = GetParam();
  Delay<float> line;
  // A block is stored before the delayed samples are taken out, so the capacity must cover delay
  // plus the longest block.
  line.prepare(delay + block, delay);
  EXPECT_EQ(line.delay(), delay);
  // Nine blocks outlast every delay in the table: 9 * 160 = 1440 samples against 1020.
  const std::vector<float> x = testing::random_signal(block * 9, 8);
  std::vector<float> y = x;
  for (std::size_t pos = 0; pos < y.size(); pos += block) line.process({y.data() + pos, block});
  for (std::size_t t = 0; t < y.size(); ++t) {
    ASSERT_EQ(y[t], t < delay ? 0.0f : x[t - delay]) << t;
  }
  // clear restarts the line: D zeros again, then new input.
  line.clear();
  std::vector<float> z = x;
  for (std::size_t pos = 0; pos < z.size(); pos += block) line.process({z.data() + pos, block});
  for (std::size_t t = 0; t < z.size(); ++t) ASSERT_EQ(z[t], t < delay ? 0.0f : x[t - delay]);
}

INSTANTIATE_TEST_SUITE_P(Table, DelayLine,
                         ::testing::Values(DelayCase{0, 1}, DelayCase{0, 480}, DelayCase{1, 1},
                                           DelayCase{480, 480}, DelayCase{1020, 160},
                                           DelayCase{7, 3}));

TEST(DelayLine, BlocksOfVaryingLengthKeepTheDelay) {
  Delay<float> line;
  line.prepare(50 + 32, 50);
  const std::vector<float> x = testing::random_signal(1000, 9);
  std::vector<float> y = x;
  std::size_t pos = 0;
  for (std::size_t len : {0u, 1u, 32u, 5u, 17u, 32u}) {
    for (int r = 0; r < 5 && pos + len <= y.size(); ++r, pos += len) {
      line.process({y.data() + pos, len});
    }
  }
  // Only the first pos samples went through the line; the rest of y is still plain input.
  for (std::size_t t = 0; t < pos; ++t) ASSERT_EQ(y[t], t < 50 ? 0.0f : x[t - 50]) << t;
}

TEST(DelayLine, OversizedBlockIsFatalAndLeavesLineIntact) {
  Delay<float> line;
  // Four zeros in a capacity of 10 leave room for 6. A block of 7 would need 11 and must be
  // refused before any sample is stored, which the next block proves by starting with exactly four
  // zeros.
  line.prepare(10, 4);
  std::vector<float> big(7, 1.0f);
  EXPECT_EQ(testing::fatal_message([&] { line.process(big); }),
            "assertion failed: self.rb.push(samples)");
  std::vector<float> block{1, 2, 3, 4, 5, 6};
  line.process(block);
  EXPECT_EQ(block, (std::vector<float>{0, 0, 0, 0, 1, 2}));
}

}  // namespace
}  // namespace qel::dsp
