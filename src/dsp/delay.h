// Fixed delay line over one ring: delay zeros first, then the input unchanged.
#pragma once

#include <cstddef>
#include <span>

#include "common/failure.h"
#include "dsp/ring_buffer.h"

namespace qel::dsp {

template <class T>
class Delay {
 public:
  // capacity must exceed delay and leave room for the longest block: capacity >= delay + block.
  void prepare(std::size_t capacity, std::size_t delay) { rb_.prepare(capacity, delay); }

  // Replaces the block in place with the same number of delayed samples.
  void process(std::span<T> samples) {
    // Checked before pushing, so a refused block leaves the line untouched.
    QEL_CHECK(rb_.vacant() >= samples.size(), "assertion failed: self.rb.push(samples)");
    rb_.push(samples);
    QEL_CHECK(rb_.pop(samples) == samples.size(), "assertion failed: self.rb.pop(samples)");
  }

  void clear() { rb_.clear(); }

  std::size_t delay() const { return rb_.latency(); }
  std::size_t capacity() const { return rb_.capacity(); }

 private:
  RingbufferLocal<T> rb_;
};

}  // namespace qel::dsp
