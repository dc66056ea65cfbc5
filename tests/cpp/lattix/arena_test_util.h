// Shared helpers of the lattix tests.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

#include "common/failure.h"

namespace qel::lattix::test {

// 64-byte-aligned backing memory for a stand-alone arena; `skew` shifts the base off alignment.
class Region {
 public:
  explicit Region(std::size_t bytes, std::size_t skew = 0)
      : raw_(static_cast<std::byte*>(std::aligned_alloc(64, (bytes + skew + 63) / 64 * 64 + 64))),
        skew_(skew) {}
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  ~Region() { std::free(raw_); }
  std::byte* base() const { return raw_ + skew_; }

 private:
  std::byte* raw_;
  std::size_t skew_;
};

inline bool aligned64(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 64 == 0; }

// Runs f and returns the message of the Fatal it throws ("" when it does not throw).
inline std::string fatal_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const Fatal& e) {
    return e.what();
  }
  return "";
}

}  // namespace qel::lattix::test
