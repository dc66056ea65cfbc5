#include "async_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qel::py {
namespace {

// Records the order in which waiters are granted the lock; holds it until told to release.
struct Recorder {
  std::mutex mutex;
  std::vector<int> granted;
};

struct Waiter : LockWaiter {
  Waiter(Recorder& r, int id) : recorder(r), id(id) {}
  void granted() override {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    recorder.granted.push_back(id);
  }
  Recorder& recorder;
  int id;
};

TEST(AsyncLock, GrantsInArrivalOrderAndSkipsWithdrawnWaiters) {
  AsyncLock lock;
  Recorder r;
  std::vector<std::shared_ptr<Waiter>> waiters;
  for (int i = 0; i < 5; ++i) waiters.push_back(std::make_shared<Waiter>(r, i));
  for (auto& w : waiters) lock.acquire(w);
  EXPECT_EQ(r.granted, (std::vector<int>{0}));    // the first at once, the rest queued
  EXPECT_FALSE(lock.withdraw(waiters[0].get()));  // already holds the lock
  EXPECT_TRUE(lock.withdraw(waiters[2].get()));
  EXPECT_FALSE(lock.withdraw(waiters[2].get()));
  for (int i = 0; i < 4; ++i) lock.release();
  EXPECT_EQ(r.granted, (std::vector<int>{0, 1, 3, 4}));
  // Free again: the next waiter is granted at once.
  auto late = std::make_shared<Waiter>(r, 9);
  lock.acquire(late);
  EXPECT_EQ(r.granted.back(), 9);
  lock.release();
}

TEST(AsyncLock, BlockingLockWaitsForTheHolderAndTheQueue) {
  AsyncLock lock;
  Recorder r;
  auto holder = std::make_shared<Waiter>(r, 0);
  auto queued = std::make_shared<Waiter>(r, 1);
  lock.acquire(holder);
  lock.acquire(queued);
  std::atomic<bool> locked{false};
  std::thread blocked([&] {
    lock.lock_blocking();
    locked = true;
    lock.release();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(locked);
  lock.release();  // to the queued waiter, still ahead of the blocked thread
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(locked);
  lock.release();
  blocked.join();
  EXPECT_TRUE(locked);
  EXPECT_EQ(r.granted, (std::vector<int>{0, 1}));
}

// Waiters that hand the lock on from another thread, as pool jobs do, while other threads
// withdraw and block: every grant is exclusive and each thread's calls keep their order.
TEST(AsyncLock, ConcurrentAcquireWithdrawAndRelease) {
  struct Shared {
    AsyncLock lock;
    long inside = 0;  // guarded by `lock` alone
    std::vector<int> order;
  } shared;
  struct Call : LockWaiter, std::enable_shared_from_this<Call> {
    Call(Shared& s, int id) : s(s), id(id) {}
    void granted() override {
      std::thread([self = shared_from_this()] {
        ++self->s.inside;
        self->s.order.push_back(self->id);
        self->s.lock.release();
      }).detach();
    }
    Shared& s;
    int id;
  };
  constexpr int kThreads = 4, kCalls = 400;
  std::atomic<int> withdrawn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        auto call = std::make_shared<Call>(shared, t * kCalls + i);
        shared.lock.acquire(call);
        if (i % 3 == 0 && shared.lock.withdraw(call.get())) ++withdrawn;
        if (i % 40 == 0) {
          shared.lock.lock_blocking();
          shared.lock.release();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  shared.lock.lock_blocking();  // after every call still queued
  EXPECT_EQ(shared.inside + withdrawn, kThreads * kCalls);
  std::vector<int> last(kThreads, -1);
  for (int id : shared.order) {
    EXPECT_GT(id % kCalls, last[id / kCalls]);
    last[id / kCalls] = id % kCalls;
  }
  shared.lock.release();
}

}  // namespace
}  // namespace qel::py
