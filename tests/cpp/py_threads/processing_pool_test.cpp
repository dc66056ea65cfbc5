/*
 * Checks how the thread count is read from text and that a single pool is built from it. The first
 * test calls the parser directly and needs no pool. The second sets the variable, acquires the
 * pool and submits three jobs that meet in a state on the test's own stack, so it has to wait
 * until all three have finished before it returns.
 */
#include "processing_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace qel::py {
namespace {

TEST(ProcessingPool, SizeFromTheEnvironmentValue) {
  // hardware_concurrency may return 0 when the count is unknown, so the expected fallback is at
  // least 1.
  const std::uint64_t processors = std::max(1u, std::thread::hardware_concurrency());
  const struct {
    const char* value;
    std::uint64_t threads;
  } cases[] = {
      {"2", 2},
      {"+3", 3},
      {"007", 7},
      {nullptr, processors},
      {"0", processors},
      {"", processors},
      {"-2", processors},
      {"2 ", processors},
      {"x", processors},
      {"+", processors},
      {"18446744073709551616", processors},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_processing_thread_count(c.value), c.threads) << (c.value ? c.value : "unset");
  }
}

// Jobs that each wait until all have started: they can only finish if the pool runs them on
// as many threads at once.
class Rendezvous : public Task {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    int arrived = 0;
    int finished = 0;
    std::set<std::string> os_names;
  };
  Rendezvous(State& s, int parties) : s_(s), parties_(parties) {}
  void run() override {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    std::unique_lock<std::mutex> lock(s_.mutex);
    s_.os_names.insert(name);
    ++s_.arrived;
    s_.cv.notify_all();
    s_.cv.wait(lock, [&] { return s_.arrived >= parties_; });
    ++s_.finished;
    // Notified with the mutex still held: the test cannot leave its wait and destroy the state
    // while this call is using the condition variable.
    s_.cv.notify_all();
  }

 private:
  State& s_;
  int parties_;
};

TEST(ProcessingPool, BuiltOnceWithNamedThreadsThatRunJobsInParallel) {
  // Holds only while nothing else in this process has acquired the pool.
  ASSERT_EQ(ProcessingPool::built(), nullptr);
  setenv(kProcessingThreadCountVariable, "3", 1);
  std::string error;
  ProcessingPool* pool = ProcessingPool::acquire(&error);
  ASSERT_NE(pool, nullptr) << error;
  unsetenv(kProcessingThreadCountVariable);
  EXPECT_EQ(ProcessingPool::acquire(&error), pool);  // set once; the variable is read no more
  EXPECT_EQ(ProcessingPool::built(), pool);
  EXPECT_EQ(pool->thread_names(),
            (std::vector<std::string>{"qel-processing-thread-0", "qel-processing-thread-1",
                                      "qel-processing-thread-2"}));
  Rendezvous::State state;
  for (int i = 0; i < 3; ++i) pool->submit(std::make_unique<Rendezvous>(state, 3));
  std::unique_lock<std::mutex> lock(state.mutex);
  state.cv.wait(lock, [&] { return state.finished == 3; });
  // Linux keeps 15 characters of a thread name, so all three names are cut to the same text and
  // the set holds one entry.
  EXPECT_EQ(state.os_names, (std::set<std::string>{"qel-processing-"}));
}

}  // namespace
}  // namespace qel::py
