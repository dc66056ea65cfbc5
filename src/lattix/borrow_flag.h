// Exclusive-use flag of one arena, held for the duration of one allocation or release.
#pragma once

#include "common/failure.h"

namespace qel::lattix {

class BorrowFlag {
 public:
  // Holds the flag until destroyed; a second holder means re-entrant use of the arena.
  class [[nodiscard]] Guard {
   public:
    explicit Guard(BorrowFlag& flag) : flag_(flag) {
      QEL_CHECK(!flag_.held_, "already borrowed");
      flag_.held_ = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { flag_.held_ = false; }

   private:
    BorrowFlag& flag_;
  };

  Guard take() { return Guard(*this); }
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

}  // namespace qel::lattix
