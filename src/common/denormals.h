// Flush-to-zero and denormals-are-zero for one scope, restored on exit: recurrent states and gain
// ramps decay into subnormal floats, which cost up to 100x per operation on some cores.
#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

namespace qel {

class ScopedDenormalsOff {
 public:
  ScopedDenormalsOff() : saved_(read()) { write(saved_ | kFlushBits); }
  ~ScopedDenormalsOff() { write(saved_); }
  ScopedDenormalsOff(const ScopedDenormalsOff&) = delete;
  ScopedDenormalsOff& operator=(const ScopedDenormalsOff&) = delete;

  // Whether both flush modes are on for the calling thread (always false where unsupported).
  static bool active() { return kFlushBits != 0 && (read() & kFlushBits) == kFlushBits; }

 private:
#if defined(__x86_64__) || defined(_M_X64)
  // MXCSR: FTZ (bit 15) and DAZ (bit 6).
  static constexpr std::uint64_t kFlushBits = 0x8040;
  static std::uint64_t read() { return _mm_getcsr(); }
  static void write(std::uint64_t v) { _mm_setcsr(static_cast<unsigned>(v)); }
#elif defined(__aarch64__)
  // FPCR: FZ (bit 24) flushes both inputs and results.
  static constexpr std::uint64_t kFlushBits = std::uint64_t{1} << 24;
  static std::uint64_t read() {
    std::uint64_t v;
    asm volatile("mrs %0, fpcr" : "=r"(v));
    return v;
  }
  static void write(std::uint64_t v) { asm volatile("msr fpcr, %0" : : "r"(v)); }
#else
  static constexpr std::uint64_t kFlushBits = 0;
  static std::uint64_t read() { return 0; }
  static void write(std::uint64_t) {}
#endif

  std::uint64_t saved_;
};

}  // namespace qel
