// Per-object borrow flag. Methods borrow their object for the whole call: changes take it
// exclusively, queries shared. Processing releases the interpreter lock, so this flag is
// what refuses a second thread using the same object meanwhile.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>

#include "binding.h"

namespace qel::py {

class BorrowFlag {
 public:
  // Held for the duration of a query; several may coexist.
  class Shared {
   public:
    explicit Shared(BorrowFlag& flag) : flag_(&flag) {
      std::int64_t state = flag.state_.load(std::memory_order_relaxed);
      do {
        if (state < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
      } while (!flag.state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire,
                                                  std::memory_order_relaxed));
    }
    ~Shared() { flag_->state_.fetch_sub(1, std::memory_order_release); }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

   private:
    BorrowFlag* flag_;
  };

  // Held for the duration of a change; excludes every other borrow.
  class Exclusive {
   public:
    explicit Exclusive(BorrowFlag& flag) : flag_(&flag) {
      std::int64_t expected = 0;
      if (!flag.state_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire,
                                               std::memory_order_relaxed)) {
        raise(PyExc_RuntimeError, "Already borrowed");
      }
    }
    ~Exclusive() { flag_->state_.store(0, std::memory_order_release); }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;

   private:
    BorrowFlag* flag_;
  };

  Shared shared() { return Shared(*this); }
  Exclusive exclusive() { return Exclusive(*this); }

 private:
  static constexpr std::int64_t kExclusive = -1;
  // 0 free, n > 0 shared borrows, kExclusive one exclusive borrow.
  std::atomic<std::int64_t> state_{0};
};

}  // namespace qel::py
