/*
 * Checks how much delay is needed to turn blocks of B samples into hops of M samples without ever
 * running short of output. A table and a brute-force maximum pin down adapter_latency, and the
 * prepare tests cover buffer sizes, refused arguments and state kept after a failure. A simulation
 * then pushes numbered samples through the input ring, moves whole hops to a prefilled output ring
 * and pops each block back. It shows that the computed latency suffices and, for fixed blocks,
 * that one sample less does not.
 */
#include "dsp/adapter_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "dsp/ring_buffer.h"

namespace qel::dsp {
namespace {

struct LatencyCase {
  std::size_t block;
  std::size_t hop;
  bool variable;
  std::size_t expected;
};

class AdapterLatency : public ::testing::TestWithParam<LatencyCase> {};

TEST_P(AdapterLatency, MatchesTable) {
  const LatencyCase& c = GetParam();
  EXPECT_EQ(adapter_latency(c.block, c.hop, c.variable), c.expected);
  AdapterCore<float> adapter;
  ASSERT_TRUE(adapter.prepare(c.block, c.hop, c.variable).ok());
  EXPECT_EQ(adapter.latency(), c.expected);
  EXPECT_EQ(adapter.input().capacity(), c.block + c.expected);
  EXPECT_EQ(adapter.input().occupied(), 0u);
  EXPECT_EQ(adapter.ring_capacity(), c.block + c.expected);
  ASSERT_EQ(adapter.hop_scratch().size(), c.hop);
  for (float v : adapter.hop_scratch()) EXPECT_EQ(v, 0.0f);
}

// A fixed block needs M - gcd(B, M): 512 and 480 share 32, giving 448, while 100 and 160 share 20,
// giving 140. When B is a multiple of M nothing is left over and the result is 0. Variable blocks
// can leave any remainder, so they need M - 1, here 479.
INSTANTIATE_TEST_SUITE_P(
    Table, AdapterLatency,
    ::testing::Values(LatencyCase{512, 480, false, 448}, LatencyCase{240, 480, false, 240},
                      LatencyCase{480, 480, false, 0}, LatencyCase{960, 480, false, 0},
                      LatencyCase{100, 160, false, 140}, LatencyCase{1, 480, false, 479},
                      LatencyCase{481, 480, false, 479}, LatencyCase{512, 480, true, 479},
                      LatencyCase{960, 480, true, 479}, LatencyCase{7, 1, true, 0},
                      LatencyCase{7, 1, false, 0}));

// The literal rule: max over i = 1 .. M/g - 1 of (i B mod M), 0 when that range is empty.
TEST(AdapterLatencyRule, ClosedFormEqualsMaximumOverMultiples) {
  for (std::size_t b = 1; b <= 200; ++b) {
    for (std::size_t m = 1; m <= 200; ++m) {
      // For b = 100 and m = 160, q is 7 and the remainders are 100, 40, 140, 80, 20, 120, 60, so
      // the maximum is 140.
      const std::size_t q = m / std::gcd(b, m) - 1;
      std::size_t expected = 0;
      for (std::size_t i = 1; i <= q; ++i) expected = std::max(expected, (i * b) % m);
      ASSERT_EQ(adapter_latency(b, m, false), expected) << b << " " << m;
    }
  }
}

TEST(AdapterPrepare, ZeroBlockOrHopFailsAndKeepsPreviousState) {
  AdapterCore<float> adapter;
  ASSERT_TRUE(adapter.prepare(512, 480, false).ok());
  // The first element names its type so that the braced list can be deduced; the others convert to
  // it.
  for (auto [b, m] : {std::pair<std::size_t, std::size_t>{0, 480}, {512, 0}, {0, 0}}) {
    const EngineStatus s = adapter.prepare(b, m, false);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), FailureKind::AudioConfigUnsupported);
  }
  EXPECT_EQ(adapter.block_size(), 512u);
  EXPECT_EQ(adapter.latency(), 448u);
}

TEST(AdapterPrepare, RingCapacityOverflowFails) {
  AdapterCore<float> adapter;
  // The latency is 479 here, so B + L would wrap around to 478 and pass for a small, valid
  // capacity.
  const EngineStatus s = adapter.prepare(SIZE_MAX, 480, true);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), FailureKind::AudioConfigUnsupported);
}

// Simulates the re-blocking scheme with counting samples: the input ring (B + L, empty) and the
// output ring (B + L, L zeros). Every push must be accepted, every call must get its whole block,
// and the output must be the input delayed by exactly L. For a fixed block, L - 1 must underflow.
struct Outcome {
  bool ok = true;
  // Completed calls, which on failure is also the zero-based index of the call that failed.
  std::uint64_t calls = 0;
};

// prefill is separate from the latency so that a caller can start with too few zeros while both
// rings keep their normal capacity.
Outcome simulate(std::size_t b, std::size_t m, bool variable, std::size_t prefill,
                 std::mt19937& rng, int calls) {
  const std::size_t latency = adapter_latency(b, m, variable);
  AdapterCore<float> adapter;
  if (!adapter.prepare(b, m, variable).ok()) return {false, 0};
  RingbufferLocal<float> out_ring;
  out_ring.prepare(b + latency, prefill);
  std::vector<float> block(b);
  // Counting starts at 1 so that no real sample looks like a prefill zero. Floats hold integers
  // exactly up to 2^24, far above the roughly 2.2 million samples of the longest run.
  float next_in = 1.0f, next_out = 1.0f;
  std::size_t zeros_left = prefill;
  Outcome result;
  for (int call = 0; call < calls; ++call) {
    // Variable sizes include 0, so empty calls are exercised as well.
    const std::size_t n = variable ? rng() % (b + 1) : b;
    for (std::size_t i = 0; i < n; ++i) block[i] = next_in++;
    if (adapter.input().push({block.data(), n}) != n) return {false, result.calls};
    while (adapter.input().occupied() >= m) {
      adapter.input().pop(adapter.hop_scratch());
      if (out_ring.push(adapter.hop_scratch()) != m) return {false, result.calls};
    }
    // A short pop is the underflow that too small a prefill must provoke.
    if (out_ring.pop({block.data(), n}) != n) return {false, result.calls};
    for (std::size_t i = 0; i < n; ++i) {
      const float expected = zeros_left > 0 ? 0.0f : next_out++;
      if (zeros_left > 0) --zeros_left;
      if (block[i] != expected) return {false, result.calls};
    }
    if (adapter.input().occupied() >= m) return {false, result.calls};
    ++result.calls;
  }
  return result;
}

TEST(AdapterSimulation, LatencyIsSufficientAndMinimalForRandomSizes) {
  std::mt19937 rng(2024);
  for (int trial = 0; trial < 250; ++trial) {
    const std::size_t b = 1 + rng() % 1100;
    const std::size_t m = 1 + rng() % 1000;
    const std::size_t latency = adapter_latency(b, m, false);
    // One full cycle of the fixed scheme is M / gcd calls; run two of them.
    const int calls = static_cast<int>(2 * (m / std::gcd(b, m)) + 2);
    const Outcome fixed = simulate(b, m, false, latency, rng, calls);
    ASSERT_TRUE(fixed.ok) << "B=" << b << " M=" << m << " failed at call " << fixed.calls;
    // With a latency of 0, subtracting 1 would wrap. Variable blocks get no such minimality check,
    // since random sizes need not reach the worst case.
    if (latency > 0) {
      EXPECT_FALSE(simulate(b, m, false, latency - 1, rng, calls).ok) << "B=" << b << " M=" << m;
    }
    const Outcome var = simulate(b, m, true, adapter_latency(b, m, true), rng, 300);
    ASSERT_TRUE(var.ok) << "variable B=" << b << " M=" << m << " failed at call " << var.calls;
  }
}

}  // namespace
}  // namespace qel::dsp
