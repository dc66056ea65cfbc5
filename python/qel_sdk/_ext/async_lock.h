// A fair asynchronous lock: waiters queue in arrival order and are handed the lock by a
// callback, so no thread sits blocked while it waits. A queued waiter can be withdrawn.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace qel::py {

class LockWaiter {
 public:
  virtual ~LockWaiter() = default;
  // Called once the waiter holds the lock, on the thread that acquired or released it, with
  // no lock of AsyncLock's own held. The holder calls AsyncLock::release() when done.
  virtual void granted() = 0;
};

class AsyncLock {
 public:
  // Takes the lock for `waiter` now (granted() runs before this returns) or queues it.
  void acquire(std::shared_ptr<LockWaiter> waiter) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (locked_) {
        waiters_.push_back(std::move(waiter));
        return;
      }
      locked_ = true;
    }
    waiter->granted();
  }

  // Removes a waiter that is still queued. False once it has been granted the lock.
  bool withdraw(const LockWaiter* waiter) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(),
                           [waiter](const auto& w) { return w.get() == waiter; });
    if (it == waiters_.end()) return false;
    waiters_.erase(it);
    return true;
  }

  // Hands the lock to the first waiter, or frees it.
  void release() {
    std::shared_ptr<LockWaiter> next;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next->granted();
  }

  // Blocks the calling thread until it holds the lock, in turn with the queued waiters.
  void lock_blocking() {
    struct Signal : LockWaiter {
      std::mutex mutex;
      std::condition_variable cv;
      bool held = false;
      void granted() override {
        std::lock_guard<std::mutex> lock(mutex);
        held = true;
        cv.notify_all();
      }
    };
    auto signal = std::make_shared<Signal>();
    acquire(signal);
    std::unique_lock<std::mutex> lock(signal->mutex);
    signal->cv.wait(lock, [&] { return signal->held; });
  }

 private:
  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<LockWaiter>> waiters_;
};

}  // namespace qel::py
