/*
 * Checks how a loaded model's metadata kind and network kind choose a runner, and how the
 * resulting RuntimeModel exposes and owns that runner. A hand-written table is compared with
 * runner_kind_for for the full cross product of kinds, then from_model must bind the pair or fail
 * with the matching error. Further tests cover the identity runner's in-place processing, the
 * buffer and arena sizes that ModelStorage provides, and constructors that refuse a storage of the
 * wrong kind. The factory tests bypass model loading by wrapping stub runners, whose reset counter
 * shows that calls get through the wrapper. Lifetime is checked too: a bound model has to keep its
 * source storage alive exactly as long as it exists itself.
 */
#include <gtest/gtest.h>

#include <complex>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/model_writer.h"
#include "model_runner/model_storage.h"
#include "model_runner/runners/enhancement_runner.h"
#include "model_runner/runners/vad_runner.h"
#include "model_runner/runtime_model.h"
#include "model_runner/stub_runners.h"

namespace qel::runner {
namespace {

using model::ModelKind;
using model::NetworkKind;
using testing::load;

// Together with the network list this drives the parameterised test, so a kind left out here is
// never tried by KindTable.
constexpr ModelKind kAllModelKinds[] = {ModelKind::Enhancement, ModelKind::TseEnhancement,
                                        ModelKind::Vad,         ModelKind::Analysis,
                                        ModelKind::Identity,    ModelKind::Enrollment};
constexpr NetworkKind kAllNetworkKinds[] = {
    NetworkKind::AudioInsightCrnn, NetworkKind::Identity,     NetworkKind::Dfn,
    NetworkKind::DfnVad,           NetworkKind::FastEnhancer, NetworkKind::ObservabilityUnet,
    NetworkKind::TitaNet};

// The rows of the kind table; every other pair is refused.
std::optional<RunnerKind> expected_row(ModelKind m, NetworkKind n) {
  // The expected table is written out separately from runner_kind_for, so the test compares two
  // independent statements of the same rule.
  if (m == ModelKind::Enhancement &&
      (n == NetworkKind::Dfn || n == NetworkKind::FastEnhancer || n == NetworkKind::Identity))
    return RunnerKind::Enhancement;
  // An Identity model shares the Enhancement runner kind, so the runner kind alone does not tell
  // the two metadata kinds apart.
  if (m == ModelKind::Identity && n == NetworkKind::Identity) return RunnerKind::Enhancement;
  if (m == ModelKind::TseEnhancement && n == NetworkKind::Dfn) return RunnerKind::TseEnhancement;
  if (m == ModelKind::Vad && n == NetworkKind::DfnVad) return RunnerKind::Vad;
  if (m == ModelKind::Analysis &&
      (n == NetworkKind::ObservabilityUnet || n == NetworkKind::AudioInsightCrnn))
    return RunnerKind::Analyzer;
  if (m == ModelKind::Enrollment && n == NetworkKind::TitaNet) return RunnerKind::Enrollment;
  // Nine of the 6 * 7 = 42 pairs return above; the remaining 33 end here and must be refused as
  // unsupported.
  return std::nullopt;
}

// Pairs whose runner is built today: the identity network behind enhancement kinds.
bool binds_today(ModelKind m, NetworkKind n) {
  // Both pairs are also rows of expected_row that give RunnerKind::Enhancement, which lets the
  // bound branch of the test compare with that one kind.
  return n == NetworkKind::Identity && (m == ModelKind::Enhancement || m == ModelKind::Identity);
}

struct Pair {
  ModelKind metadata;
  NetworkKind network;
};

// Builds the full cross product, model kind in the outer loop, giving 42 pairs; refused
// combinations are included on purpose.
std::vector<Pair> all_pairs() {
  std::vector<Pair> pairs;
  for (ModelKind m : kAllModelKinds)
    for (NetworkKind n : kAllNetworkKinds) pairs.push_back({m, n});
  return pairs;
}

class KindTable : public ::testing::TestWithParam<Pair> {};

// Sorts each pair into one of three outcomes: two bind, seven are table rows that fail with
// ModelInvalid, and 33 fail with ModelTypeUnsupported. The two errors must stay distinct, because
// one blames the contents of the model and the other the combination of kinds.
TEST_P(KindTable, BindsExactlyTheTableRows) {
  const auto [m, n] = GetParam();
  EXPECT_EQ(runner_kind_for(m, n), expected_row(m, n));

  auto storage = load(m, n);
  // Confirms that the written model came back with the requested pair; otherwise a refusal further
  // down could have the wrong cause.
  ASSERT_EQ(storage->model().metadata().kind(), m);
  ASSERT_EQ(storage->model().network().kind(), n);
  auto bound = RuntimeModel::from_model(storage);
  if (binds_today(m, n)) {
    ASSERT_TRUE(bound.ok());
    EXPECT_EQ(bound->kind(), RunnerKind::Enhancement);
    ASSERT_NE(bound->enhancement(), nullptr);
    // The accessors of other runner kinds have to answer null, even though a runner is bound.
    EXPECT_EQ(bound->tse_enhancement(), nullptr);
    EXPECT_EQ(bound->vad(), nullptr);
    EXPECT_FALSE(bound->has_detector_head());
    EXPECT_EQ(bound->info().id(), "test-model");
    // The metadata keeps the model's own kind: for an Identity model this is Identity while kind()
    // above is Enhancement.
    EXPECT_EQ(bound->metadata().kind(), m);
  } else if ((m == ModelKind::Enhancement &&
              (n == NetworkKind::Dfn || n == NetworkKind::FastEnhancer)) ||
             (m == ModelKind::Vad && n == NetworkKind::DfnVad) ||
             (m == ModelKind::TseEnhancement && n == NetworkKind::Dfn) ||
             expected_row(m, n) == RunnerKind::Analyzer ||
             expected_row(m, n) == RunnerKind::Enrollment) {
    // A buildable row whose placeholder records do not fit their configuration.
    ASSERT_FALSE(bound.ok());
    EXPECT_EQ(bound.error(), FailureKind::ModelInvalid);
  } else {
    ASSERT_FALSE(bound.ok());
    EXPECT_EQ(bound.error(), FailureKind::ModelTypeUnsupported);
  }
}

// Gives names such as "Enhancement_Dfn". The strings are looked up by the enums' numeric values,
// so both arrays have to follow the enum order; a new enumerator without a string here would index
// past the end.
std::string pair_name(const ::testing::TestParamInfo<Pair>& info) {
  static const char* models[] = {"Enhancement", "TseEnhancement", "Vad",
                                 "Analysis",    "Identity",       "Enrollment"};
  static const char* networks[] = {"AudioInsightCrnn", "Identity",          "Dfn",    "DfnVad",
                                   "FastEnhancer",     "ObservabilityUnet", "TitaNet"};
  return std::string(models[static_cast<int>(info.param.metadata)]) + "_" +
         networks[static_cast<int>(info.param.network)];
}

INSTANTIATE_TEST_SUITE_P(AllPairs, KindTable, ::testing::ValuesIn(all_pairs()), pair_name);

// process works in place on the caller's spectrum, so the test keeps a copy and compares exactly,
// with no tolerance. Success with an empty optional means that the call worked but there is no
// probability to report.
TEST(IdentityRunner, LeavesSpectrumUntouchedAndGivesNoProbability) {
  for (auto storage : {testing::identity_model(), testing::enhancement_identity_model()}) {
    auto bound = RuntimeModel::from_model(storage);
    ASSERT_TRUE(bound.ok());
    EnhancementModelInterface& runner = *bound->enhancement();
    // A real transform of length N has N / 2 + 1 distinct bins, for example 161 for 320.
    const std::size_t bins = storage->model().metadata().stft().fft_size / 2 + 1;
    std::vector<Complex> spectrum(bins);
    // Each bin gets a different value with a non-zero imaginary part, so zeroed, swapped or scaled
    // bins would show up in the comparison.
    for (std::size_t k = 0; k < bins; ++k) spectrum[k] = {0.25f * k - 3.0f, -1.5f / (k + 1)};
    const std::vector<Complex> before = spectrum;
    for (int frame = 0; frame < 3; ++frame) {
      const EnhancementOutput out = runner.process(spectrum);
      ASSERT_TRUE(out.ok());
      EXPECT_FALSE(out->has_value());
      EXPECT_EQ(spectrum, before);
      // Resetting between frames also checks that a reset leaves the runner usable for the next
      // one.
      runner.reset();
    }
  }
}

// Runner buffer lengths of the kind table (F = 161 for fft 320), and at least one element.
struct BufferCase {
  ModelKind metadata;
  NetworkKind network;
  testing::MetadataSpec meta;
  testing::NetworkSpec net;
  // Length in floats, so a row that holds complex values counts each of them twice.
  std::size_t expected;
};

class RunnerBufferLength : public ::testing::TestWithParam<BufferCase> {};

// The length is computed from metadata and network alone; nothing is bound, so the placeholder
// records in the written model do not matter here.
TEST_P(RunnerBufferLength, FollowsTheTable) {
  const BufferCase& c = GetParam();
  auto storage = load(c.metadata, c.network, c.meta, c.net);
  EXPECT_EQ(runner_buffer_length(storage->model().metadata(), storage->model().network()),
            c.expected);
}

// Sets both frame counts at once, so an analysis or enrollment row can leave the count it does not
// use at zero.
testing::MetadataSpec frames(std::uint64_t analysis, std::uint64_t enrollment) {
  testing::MetadataSpec m;
  m.analysis_frames = analysis;
  m.enrollment_frames = enrollment;
  return m;
}

// The Dfn, FastEnhancer and DfnVad rows need 2 * F * window floats, so df_order 2 gives 2 * 161 *
// 2 = 644. Analysis rows have no factor of two: 10 frames give 161 * 10 = 1610. Enrollment has it
// again: 12 frames give 3864. A product of zero is raised to one.
INSTANTIATE_TEST_SUITE_P(
    Table, RunnerBufferLength,
    ::testing::Values(
        BufferCase{ModelKind::Enhancement, NetworkKind::Dfn, {}, {.df_order = 2}, 2 * 161 * 2},
        BufferCase{ModelKind::TseEnhancement, NetworkKind::Dfn, {}, {.df_order = 5}, 2 * 161 * 5},
        BufferCase{
            ModelKind::Enhancement, NetworkKind::FastEnhancer, {}, {.filter_taps = 3}, 2 * 161 * 3},
        BufferCase{ModelKind::Enhancement, NetworkKind::Identity, {}, {}, 1},
        BufferCase{ModelKind::Identity, NetworkKind::Identity, {}, {}, 1},
        BufferCase{ModelKind::Vad, NetworkKind::DfnVad, {}, {.window_frames = 4}, 2 * 161 * 4},
        BufferCase{
            ModelKind::Analysis, NetworkKind::ObservabilityUnet, frames(10, 0), {}, 161 * 10},
        BufferCase{ModelKind::Analysis, NetworkKind::AudioInsightCrnn, frames(7, 0), {}, 161 * 7},
        BufferCase{ModelKind::Enrollment, NetworkKind::TitaNet, frames(0, 12), {}, 2 * 161 * 12},
        // Empty windows still get one element.
        BufferCase{ModelKind::Enhancement, NetworkKind::Dfn, {}, {.df_order = 0}, 1},
        BufferCase{ModelKind::Analysis, NetworkKind::ObservabilityUnet, frames(0, 0), {}, 1}));

// The first two arena sizes are rounded up to multiples of 64 and the last is added as it is.
// Sizes {1, 65, 10} therefore give 64 + 128 + 10 = 202, and three zeros still give a block of one.
TEST(RunnerStorage, HoldsArenaBlockOfTheModelSizesAndAZeroedBuffer) {
  struct Case {
    testing::ArenaSpec arenas;
    std::size_t block;
  };
  for (const Case& c :
       {Case{{0, 0, 0}, 1}, Case{{1, 65, 10}, 64 + 128 + 10}, Case{{128, 0, 64}, 128 + 64}}) {
    auto model =
        load(testing::container(testing::network_bytes(NetworkKind::Identity),
                                testing::metadata_bytes(ModelKind::Identity), "arenas", c.arenas));
    // The last argument is the runner buffer length; 5 is no multiple of an alignment, so a size
    // rounded up by mistake would be noticed below.
    auto storage = ModelStorage::create(NetworkKind::Identity, IdentityNetworkObject{},
                                        model->model().arena_sizes(), 5);
    ASSERT_TRUE(storage->arenas().valid());
    EXPECT_EQ(storage->arenas().block_size(), c.block);
    // The block must start on a 64-byte boundary, as must the runner buffer checked at the end of
    // the loop.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(storage->arenas().block()) % 64, 0u);
    EXPECT_EQ(storage->network_kind(), NetworkKind::Identity);
    ASSERT_EQ(storage->runner_buffer().size(), 5u);
    for (float v : storage->runner_buffer()) EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(storage->runner_buffer().data()) % 64, 0u);
  }
}

TEST(RunnerStorage, BoundIdentityRunnerHasOneElementBuffer) {
  auto model = testing::identity_model();
  auto storage = ModelStorage::create(
      NetworkKind::Identity, IdentityNetworkObject{}, model->model().arena_sizes(),
      runner_buffer_length(model->model().metadata(), model->model().network()));
  // The runner takes over the storage, so later checks go through runner.storage() and not the
  // moved-from pointer.
  EnhancementRunner runner(model, std::move(storage));
  EXPECT_EQ(runner.storage().runner_buffer().size(), 1u);
  EXPECT_EQ(runner.id(), "test-model");
}

TEST(RunnerStorage, EnhancementRunnerRefusesOtherNetworks) {
  auto model = testing::identity_model();
  // The kind tag and the network object disagree here: the storage says DfnVad but holds an
  // identity network. The constructor has to throw although the model itself is an identity model.
  auto storage = ModelStorage::create(NetworkKind::DfnVad, IdentityNetworkObject{},
                                      model->model().arena_sizes(), 1);
  EXPECT_THROW(EnhancementRunner(model, std::move(storage)), Fatal);
}

TEST(RunnerStorage, VadRunnerRefusesOtherNetworks) {
  auto model = testing::identity_model();
  // A storage of another kind, and one whose kind claims a detector it does not hold.
  for (NetworkKind kind : {NetworkKind::Identity, NetworkKind::DfnVad}) {
    auto storage =
        ModelStorage::create(kind, IdentityNetworkObject{}, model->model().arena_sizes(), 1);
    // A try block is used because the message matters as well as the type: both storages must fail
    // with the same text.
    try {
      VadRunner runner(model, std::move(storage));
      // Reached only when the constructor did not throw, which would otherwise let the test pass
      // unnoticed.
      ADD_FAILURE() << "bound";
    } catch (const Fatal& e) {
      EXPECT_STREQ(e.what(), "VadRunner new was created with a DfnVad model");
    }
  }
}

TEST(RuntimeModel, RunnerKeepsModelAlive) {
  std::weak_ptr<const model::ModelStorage> weak;
  // The optional allows the bound model to be destroyed at a chosen point by reset(), before the
  // weak pointer is checked again.
  std::optional<EngineResult<RuntimeModel>> bound;
  {
    // This local is the test's own strong reference; it ends with the block, so from then on only
    // the bound model can keep the storage alive.
    auto model = testing::identity_model();
    weak = model;
    bound.emplace(RuntimeModel::from_model(model));
  }
  ASSERT_TRUE(bound->ok());
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(bound->value().info().id(), "test-model");
  bound.reset();
  EXPECT_TRUE(weak.expired());
}

// Each factory holds its runner under its own kind: exactly that kind's accessor answers (both
// enhancement kinds answer enhancement()), and reset reaches the runner.
struct FactoryCase {
  const char* name;
  RunnerKind kind;
  bool detector_head;
  // Builds the runtime model and points resets at the counter inside the stub it wraps.
  std::function<RuntimeModel(std::size_t*& resets)> make;
};

// Every stub gets the same identity metadata, so the kind a test sees can come only from the
// factory used. The counter pointer refers into the heap object and stays valid while the runtime
// model owns the stub, also when that model is moved.
template <class Stub>
std::unique_ptr<Stub> stub(std::size_t*& resets) {
  auto r = std::make_unique<Stub>(model::ModelMetadata(model::IdentityMetadata{}), "stub-id");
  resets = &r->resets;
  return r;
}

class RuntimeModelFactory : public ::testing::TestWithParam<FactoryCase> {};

TEST_P(RuntimeModelFactory, HoldsTheRunnerUnderItsKindOnly) {
  const FactoryCase& c = GetParam();
  std::size_t* resets = nullptr;
  RuntimeModel rt = c.make(resets);
  EXPECT_EQ(rt.kind(), c.kind);
  EXPECT_EQ(rt.has_detector_head(), c.detector_head);
  EXPECT_EQ(rt.info().id(), "stub-id");
  // TseEnhancement answers two accessors, enhancement() and tse_enhancement(); the other kinds
  // answer one.
  const bool enhancement =
      c.kind == RunnerKind::Enhancement || c.kind == RunnerKind::TseEnhancement;
  EXPECT_EQ(rt.enhancement() != nullptr, enhancement);
  EXPECT_EQ(rt.tse_enhancement() != nullptr, c.kind == RunnerKind::TseEnhancement);
  EXPECT_EQ(rt.vad() != nullptr, c.kind == RunnerKind::Vad);
  EXPECT_EQ(rt.analysis() != nullptr, c.kind == RunnerKind::Analyzer);
  EXPECT_EQ(rt.enrollment() != nullptr, c.kind == RunnerKind::Enrollment);
  rt.reset();
  // One reset comes before the move and one after it, so a count of 2 shows that the moved-to
  // object still drives the same stub.
  RuntimeModel moved = std::move(rt);
  moved.reset();
  EXPECT_EQ(*resets, 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RuntimeModelFactory,
    ::testing::Values(FactoryCase{"Enhancement", RunnerKind::Enhancement, false,
                                  [](std::size_t*& r) {
                                    return RuntimeModel::from_enhancement_runner(
                                        stub<testing::StubEnhancement>(r), false);
                                  }},
                      FactoryCase{"EnhancementWithDetector", RunnerKind::Enhancement, true,
                                  [](std::size_t*& r) {
                                    // Same stub as the case before with the flag turned on: for
                                    // enhancement runners the detector head is whatever the caller
                                    // states.
                                    return RuntimeModel::from_enhancement_runner(
                                        stub<testing::StubEnhancement>(r), true);
                                  }},
                      FactoryCase{"TseEnhancement", RunnerKind::TseEnhancement, false,
                                  [](std::size_t*& r) {
                                    return RuntimeModel::from_tse_enhancement_runner(
                                        stub<testing::StubTse>(r), false);
                                  }},
                      FactoryCase{"Vad", RunnerKind::Vad, true,
                                  [](std::size_t*& r) {
                                    // This factory takes no detector flag, yet has_detector_head()
                                    // is expected to be true.
                                    return RuntimeModel::from_vad_runner(stub<testing::StubVad>(r));
                                  }},
                      FactoryCase{"Analysis", RunnerKind::Analyzer, false,
                                  [](std::size_t*& r) {
                                    return RuntimeModel::from_analysis_runner(
                                        stub<testing::StubAnalysis>(r));
                                  }},
                      FactoryCase{"Enrollment", RunnerKind::Enrollment, false,
                                  [](std::size_t*& r) {
                                    return RuntimeModel::from_enrollment_runner(
                                        stub<testing::StubEnrollment>(r));
                                  }}),
    [](const ::testing::TestParamInfo<FactoryCase>& i) { return std::string(i.param.name); });

// A null runner is refused when the model is built, not later when an accessor is used.
TEST(RuntimeModelFactory, NullRunnersAreRefused) {
  EXPECT_THROW(RuntimeModel::from_enhancement_runner(nullptr, false), Fatal);
  EXPECT_THROW(RuntimeModel::from_tse_enhancement_runner(nullptr, false), Fatal);
  EXPECT_THROW(RuntimeModel::from_vad_runner(nullptr), Fatal);
  EXPECT_THROW(RuntimeModel::from_analysis_runner(nullptr), Fatal);
  EXPECT_THROW(RuntimeModel::from_enrollment_runner(nullptr), Fatal);
}

}  // namespace
}  // namespace qel::runner
