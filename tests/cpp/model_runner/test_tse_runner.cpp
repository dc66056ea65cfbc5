// The target-speaker runner's voiceprint rules: length refusals carry (expected, given), a
// vector of the right length is stored only as (1, S), the copy reads through strides, and
// reset keeps the voiceprint.
#include <gtest/gtest.h>

#include <vector>

#include "common/oracle_case.h"
#include "lattix/tensor.h"
#include "model_runner/runtime_model.h"

namespace qel {
namespace {

using lattix::Shape;
using lattix::Tensor;

TEST(TseRunner, VoiceprintRules) {
  if (!testing::oracle_dir_set()) GTEST_SKIP() << "QEL_TEST_ORACLE is not set";
  const auto files = testing::oracle_files("tse", "tse_film1.qelmodel");
  ASSERT_EQ(files.size(), 1u);
  auto bound = runner::RuntimeModel::from_model(testing::load_model_file(files[0]));
  ASSERT_TRUE(bound.ok());
  ASSERT_EQ(bound->kind(), runner::RunnerKind::TseEnhancement);
  runner::TseEnhancementModelInterface& r = *bound->tse_enhancement();
  EXPECT_EQ(bound->enhancement(), &r);
  EXPECT_EQ(r.voiceprint(), nullptr);

  std::vector<float> values(2 * 192);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = 0.01f * static_cast<float>(i);
  struct Refused {
    const char* what;
    Shape shape;
    std::size_t given;
  };
  for (const Refused& c : {Refused{"191", Shape::standard({1, 191}), 191},
                           Refused{"193 flat", Shape::standard({193}), 193},
                           Refused{"2 x 192", Shape::standard({2, 192}), 384}}) {
    const auto s = r.set_voiceprint(Tensor::borrowed(values.data(), values.size(), c.shape));
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_EQ(s.error().expected, 192u) << c.what;
    EXPECT_EQ(s.error().given, c.given) << c.what;
  }
  EXPECT_EQ(r.voiceprint(), nullptr);

  // The right length in another shape is accepted and not stored.
  for (const Shape& shape :
       {Shape::standard({192}), Shape::standard({2, 96}), Shape::standard({1, 1, 192})}) {
    EXPECT_TRUE(r.set_voiceprint(Tensor::borrowed(values.data(), 192, shape)).ok());
    EXPECT_EQ(r.voiceprint(), nullptr);
  }

  // (1, 192) read every other element: the stored copy holds the strided values.
  Shape strided = Shape::standard({1, 192});
  strided.strides[3] = 2;
  strided.strides[2] = 384;
  ASSERT_TRUE(r.set_voiceprint(Tensor::borrowed(values.data(), values.size(), strided)).ok());
  ASSERT_NE(r.voiceprint(), nullptr);
  const std::vector<float> stored = testing::logical_elements(*r.voiceprint());
  ASSERT_EQ(stored.size(), 192u);
  for (std::size_t i = 0; i < 192; ++i) EXPECT_EQ(stored[i], values[2 * i]) << i;
  EXPECT_TRUE(r.voiceprint()->shape() == Shape::standard({1, 192}));
  // A copy: the caller's values may change afterwards.
  values.assign(values.size(), 9.0f);
  r.reset();
  ASSERT_NE(r.voiceprint(), nullptr);
  EXPECT_EQ(testing::logical_elements(*r.voiceprint()), stored);
}

}  // namespace
}  // namespace qel
