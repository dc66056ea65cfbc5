/*
 * Checks the parameters, the reset request and the delay that a processor context holds. A table
 * drives set_parameter from a level of 0.7 with bypass off and reads the value back after accepted
 * and refused calls alike. The remaining tests cover an unknown parameter, repeated reset requests
 * and a newly published delay.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "processor/processor_context.h"

namespace qel::engine {
namespace {

struct SetCase {
  ProcessorParameter parameter;
  float value;
  bool accepted;
  float read_back;  // after the call, starting from level 0.7 / bypass off
};

class ContextSetParameter : public ::testing::TestWithParam<SetCase> {};

TEST_P(ContextSetParameter, RangeAndReadBack) {
  const SetCase& c = GetParam();
  ProcessorContext ctx(0.7f, 0);
  const EngineStatus s = ctx.set_parameter(c.parameter, c.value);
  EXPECT_EQ(s.ok(), c.accepted);
  if (!c.accepted) {
    EXPECT_EQ(s.error(), FailureKind::ParameterOutOfRange);
  }
  const EngineResult<float> v = ctx.get_parameter(c.parameter);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.value(), c.read_back);
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr auto kBypass = ProcessorParameter::Bypass;
constexpr auto kLevel = ProcessorParameter::EnhancementLevel;

// Bypass accepts 0 to 1 and stores a non-zero value as 1, so 1e-6 reads back as 1; -0.0 compares
// equal to 0 and leaves it off. Refused values, NaN included, keep the old state: 0 for bypass and
// 0.7 for the level.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContextSetParameter,
    ::testing::Values(SetCase{kBypass, 1e-6f, true, 1.0f}, SetCase{kBypass, 0.5f, true, 1.0f},
                      SetCase{kBypass, 1.0f, true, 1.0f}, SetCase{kBypass, 0.0f, true, 0.0f},
                      SetCase{kBypass, -0.0f, true, 0.0f},
                      SetCase{kBypass, std::nextafter(0.0f, -1.0f), false, 0.0f},
                      SetCase{kBypass, 1.0000001f, false, 0.0f},
                      SetCase{kBypass, kNaN, false, 0.0f}, SetCase{kLevel, 0.0f, true, 0.0f},
                      SetCase{kLevel, 1.0f, true, 1.0f}, SetCase{kLevel, 0.25f, true, 0.25f},
                      SetCase{kLevel, 1.0000001f, false, 0.7f}, SetCase{kLevel, 1.5f, false, 0.7f},
                      SetCase{kLevel, -0.1f, false, 0.7f}, SetCase{kLevel, kNaN, false, 0.7f},
                      SetCase{kLevel, kInf, false, 0.7f}, SetCase{kLevel, -kInf, false, 0.7f}));

// 0.5 is in range for both known parameters, so the refusal can come only from the parameter
// itself.
TEST(ProcessorContext, UnknownParameterIsRefused) {
  ProcessorContext ctx(1.0f, 0);
  const auto unknown = static_cast<ProcessorParameter>(2);
  EXPECT_FALSE(ctx.set_parameter(unknown, 0.5f).ok());
  EXPECT_FALSE(ctx.get_parameter(unknown).ok());
  EXPECT_EQ(ctx.enhancement_level(), 1.0f);
  EXPECT_FALSE(ctx.bypass());
}

// Taking the request also clears it, so the second take finds nothing.
TEST(ProcessorContext, ResetRequestsCollapseIntoOne) {
  ProcessorContext ctx(1.0f, 0);
  EXPECT_FALSE(ctx.take_reset_request());
  ctx.request_reset();
  ctx.request_reset();
  EXPECT_TRUE(ctx.take_reset_request());
  EXPECT_FALSE(ctx.take_reset_request());
}

TEST(ProcessorContext, PublishesDelay) {
  ProcessorContext ctx(1.0f, 480);
  EXPECT_EQ(ctx.audio_delay(), 480u);
  ctx.publish_delay(928);
  EXPECT_EQ(ctx.audio_delay(), 928u);
}

}  // namespace
}  // namespace qel::engine
