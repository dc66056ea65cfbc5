// Re-blocking from host blocks of B samples to model hops of M samples.
#pragma once

#include <cstddef>
#include <numeric>
#include <span>

#include "common/aligned_buffer.h"
#include "common/failure.h"
#include "dsp/ring_buffer.h"

namespace qel::dsp {

// Smallest pre-fill L of the output ring that lets every call take its block. With a variable
// block up to M - 1 samples can wait in the input ring. With a fixed block the input fill after
// each call runs through the multiples of B mod M, i.e. all multiples of g = gcd(B, M) below M,
// so max over i = 1 .. M/g - 1 of (i * B mod M) is M - g (0 when B is a multiple of M).
// Requires block_size > 0 and hop_size > 0.
inline std::size_t adapter_latency(std::size_t block_size, std::size_t hop_size, bool variable) {
  if (variable) return hop_size - 1;
  return hop_size - std::gcd(block_size, hop_size);
}

// The input side of the re-blocking scheme: an input ring of capacity B + L and a hop scratch.
// The output ring (capacity B + L, pre-filled with L zeros) belongs to the caller.
template <class T>
class AdapterCore {
 public:
  // Fails with AudioConfigUnsupported for a zero block or hop (or sizes whose ring capacity
  // would not fit in a size_t); the adapter is then left as it was.
  EngineStatus prepare(std::size_t block_size, std::size_t hop_size, bool variable) {
    if (block_size == 0 || hop_size == 0) return make_err(FailureKind::AudioConfigUnsupported);
    const std::size_t latency = adapter_latency(block_size, hop_size, variable);
    std::size_t capacity = 0;
    if (__builtin_add_overflow(block_size, latency, &capacity)) {
      return make_err(FailureKind::AudioConfigUnsupported);
    }
    block_size_ = block_size;
    hop_size_ = hop_size;
    variable_ = variable;
    latency_ = latency;
    scratch_.reset(hop_size);
    input_.prepare(capacity, 0);
    return {};
  }

  RingbufferLocal<T>& input() { return input_; }
  const RingbufferLocal<T>& input() const { return input_; }
  std::span<T> hop_scratch() { return {scratch_.data(), scratch_.size()}; }

  std::size_t block_size() const { return block_size_; }
  std::size_t hop_size() const { return hop_size_; }
  std::size_t latency() const { return latency_; }
  bool variable() const { return variable_; }
  // Capacity of both rings of the scheme: B + L.
  std::size_t ring_capacity() const { return block_size_ + latency_; }

 private:
  RingbufferLocal<T> input_;
  AlignedBuffer<T> scratch_;
  std::size_t block_size_ = 0;
  std::size_t hop_size_ = 0;
  std::size_t latency_ = 0;
  bool variable_ = false;
};

}  // namespace qel::dsp
