/*
 * Checks the process-wide values of the library: the fixed versions, the texts of wrapper ids, and
 * the cell that keeps the first accepted wrapper id. The scenarios for that cell are functions
 * that end in std::exit, run by EXPECT_EXIT in a child process. They report through the exit
 * status: 0 when all held, otherwise a number naming the step that failed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "engine_api/sdk_wrapper.h"
#include "qel/qel.h"

namespace {

TEST(Globals, VersionsAreFixed) {
  const char* version = qel_get_sdk_version();
  ASSERT_NE(version, nullptr);
  EXPECT_STREQ(version, "0.22.0");
  // Compares addresses, not text: repeated calls must return the same pointer.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(qel_get_sdk_version(), version);
  EXPECT_EQ(qel_get_compatible_model_version(), 6u);
}

TEST(Globals, WrapperTexts) {
  EXPECT_STREQ(qel::api::sdk_wrapper_text(QEL_SDK_WRAPPER_PY), "py");
  EXPECT_STREQ(qel::api::sdk_wrapper_text(QEL_SDK_WRAPPER_QEL_LIVEKIT_NODE), "qel-livekit-node");
  EXPECT_EQ(qel::api::sdk_wrapper_text(10), nullptr);
}

// The wrapper cell is written once per process, so each scenario runs in a fresh child
// process (re-executed, not forked, so no earlier state leaks in).
class WrapperIdCell : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

[[noreturn]] void check_first_accepted_value_wins() {
  if (qel::api::sdk_wrapper_id().has_value()) std::exit(1);
  qel_set_sdk_wrapper_id(10);  // unknown: ignored, cell stays empty
  if (qel::api::sdk_wrapper_id().has_value()) std::exit(2);
  qel_set_sdk_wrapper_id(QEL_SDK_WRAPPER_PIPECAT);
  // An empty optional also differs from 6, so a value that was not stored fails here too.
  if (qel::api::sdk_wrapper_id() != 6u) std::exit(3);
  qel_set_sdk_wrapper_id(QEL_SDK_WRAPPER_LIVEKIT);
  // The second id is valid but late; the cell must still hold 6.
  if (qel::api::sdk_wrapper_id() != 6u) std::exit(4);
  std::exit(0);
}

TEST_F(WrapperIdCell, FirstAcceptedValueWins) {
  EXPECT_EXIT(check_first_accepted_value_wins(), ::testing::ExitedWithCode(0), "");
}

[[noreturn]] void check_concurrent_writers() {
  constexpr int kThreads = 8;
  std::atomic<bool> go{false};
  std::atomic<int> winners{0};
  std::atomic<int> winner_id{-1};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Each thread spins until all eight have been started, so that their writes overlap instead
      // of running one after another.
      while (!go.load()) {
      }
      // True is expected for exactly one caller. Only a winner stores its index, so with one
      // winner winner_id names the thread whose value the cell must hold.
      if (qel::api::record_sdk_wrapper_id(static_cast<std::uint32_t>(i))) {
        winners.fetch_add(1);
        winner_id.store(i);
      }
    });
  }
  go.store(true);
  // The joins come before the counters are read, so every attempt has finished by then.
  for (auto& t : threads) t.join();
  if (winners.load() != 1) std::exit(1);
  if (qel::api::sdk_wrapper_id() != static_cast<std::uint32_t>(winner_id.load())) std::exit(2);
  std::exit(0);
}

TEST_F(WrapperIdCell, ConcurrentWritersHaveOneWinner) {
  EXPECT_EXIT(check_concurrent_writers(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
