// The record through which control threads steer a running processor and read its latency.
#pragma once

#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "common/failure.h"

namespace qel::engine {

enum class ProcessorParameter : std::uint32_t { Bypass = 0, EnhancementLevel = 1 };

// Every field is one word with relaxed ordering: readers see each value whole, nothing more is
// promised or needed (the audio thread reads each field once per call). No locks anywhere, so
// every member may be called from the audio thread.
class ProcessorContext {
 public:
  ProcessorContext(float initial_level, std::size_t initial_delay)
      : delay_(initial_delay), level_bits_(std::bit_cast<std::uint32_t>(initial_level)) {}
  ProcessorContext(const ProcessorContext&) = delete;
  ProcessorContext& operator=(const ProcessorContext&) = delete;

  // Both bounds inclusive; NaN is outside. A refused value leaves the parameter unchanged.
  EngineStatus set_parameter(ProcessorParameter parameter, float value) {
    if (!(value >= 0.0f && value <= 1.0f)) return make_err(FailureKind::ParameterOutOfRange);
    switch (parameter) {
      case ProcessorParameter::Bypass:
        bypass_.store(value > 0.0f, std::memory_order_relaxed);
        return {};
      case ProcessorParameter::EnhancementLevel:
        level_bits_.store(std::bit_cast<std::uint32_t>(value), std::memory_order_relaxed);
        return {};
    }
    return make_err(FailureKind::ParameterOutOfRange);
  }

  // Bypass reads back as exactly 1.0 or 0.0.
  EngineResult<float> get_parameter(ProcessorParameter parameter) const {
    switch (parameter) {
      case ProcessorParameter::Bypass:
        return bypass() ? 1.0f : 0.0f;
      case ProcessorParameter::EnhancementLevel:
        return enhancement_level();
    }
    return make_err(FailureKind::ParameterOutOfRange);
  }

  void request_reset() { reset_requested_.store(true, std::memory_order_relaxed); }
  std::size_t audio_delay() const { return delay_.load(std::memory_order_relaxed); }

  // Processor side.
  float enhancement_level() const {
    return std::bit_cast<float>(level_bits_.load(std::memory_order_relaxed));
  }
  bool bypass() const { return bypass_.load(std::memory_order_relaxed); }
  bool reset_requested() const { return reset_requested_.load(std::memory_order_relaxed); }
  // Reads and clears the request in one step, so a request made meanwhile is never lost: it is
  // either honoured now or left for the next call.
  bool take_reset_request() { return reset_requested_.exchange(false, std::memory_order_relaxed); }
  void publish_delay(std::size_t samples) { delay_.store(samples, std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> delay_;
  std::atomic<std::uint32_t> level_bits_;
  std::atomic<bool> reset_requested_{false};
  std::atomic<bool> bypass_{false};

  static_assert(std::atomic<std::size_t>::is_always_lock_free);
  static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
  static_assert(std::atomic<bool>::is_always_lock_free);
};

}  // namespace qel::engine
