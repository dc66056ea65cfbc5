// Speech/no-speech decision from a detector's per-hop probability, and the record through which
// other threads tune it and read its results.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/failure.h"

namespace qel::dsp {

enum class VadParameter : std::uint32_t {
  SpeechHoldDuration = 0,
  Sensitivity = 1,
  MinimumSpeechDuration = 2,
};

// Nearest integer with halves away from zero; negative and NaN give 0, large values saturate.
std::size_t round_to_hops(float x);

// Shared between the audio thread and any number of control threads. Every field is one word
// with relaxed ordering: readers see each value whole, and may see the probability and the
// decision of different hops for an instant. No locks, so every member is safe on the audio path.
class VadShared {
 public:
  // Durations in seconds; rate and hop fix the initial maximum hold.
  VadShared(float hold_seconds, float minimum_seconds, float sensitivity, std::uint32_t rate,
            std::size_t hop);
  VadShared(const VadShared&) = delete;
  VadShared& operator=(const VadShared&) = delete;

  // Bounds inclusive, NaN outside. A refused value leaves the parameter unchanged; an accepted
  // one is stored and read back exactly (rounding to hops happens in the decision only).
  EngineStatus set_parameter(VadParameter parameter, float value);
  EngineResult<float> get_parameter(VadParameter parameter) const;

  float raw_probability() const { return load(raw_probability_); }
  bool speech_detected() const { return speech_detected_.load(std::memory_order_relaxed); }
  float maximum_hold() const { return load(maximum_hold_); }
  float speech_hold_duration() const { return load(hold_); }
  float minimum_speech_duration() const { return load(minimum_); }
  float sensitivity() const { return load(sensitivity_); }

  // Readers see the cleared result at once, before any further audio.
  void clear();

  // Audio side.
  void publish(bool detected, float probability);
  void set_maximum_hold(float seconds) { store(maximum_hold_, seconds); }

 private:
  static float load(const std::atomic<std::uint32_t>& a) {
    return std::bit_cast<float>(a.load(std::memory_order_relaxed));
  }
  static void store(std::atomic<std::uint32_t>& a, float v) {
    a.store(std::bit_cast<std::uint32_t>(v), std::memory_order_relaxed);
  }

  std::atomic<std::uint32_t> raw_probability_;
  std::atomic<std::uint32_t> maximum_hold_;
  std::atomic<std::uint32_t> hold_;
  std::atomic<std::uint32_t> minimum_;
  std::atomic<std::uint32_t> sensitivity_;
  std::atomic<bool> speech_detected_{false};

  static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
  static_assert(std::atomic<bool>::is_always_lock_free);
};

// The hold and minimum-speech rule over per-hop speech flags, shared by the detector's decision
// and the smart mixer: a rising edge needs min_speech_hops consecutive speech hops; once speech
// is reported, it holds while at least hold_threshold of the last window hops were speech.
// Never allocates or throws.
class HoldDecision {
 public:
  static constexpr std::size_t kHistoryLength = 600;

  // The window for a hold of half_window hops (twice it, at most the history length); compared
  // as a half, so a saturated count cannot wrap when doubled.
  static std::size_t window_for(std::size_t half_window) noexcept {
    return half_window > kHistoryLength / 2 ? kHistoryLength : 2 * half_window;
  }
  // A new window and its threshold, max(window / 2, 1); the history is kept.
  void set_window(std::size_t window) noexcept {
    window_ = window;
    hold_threshold_ = window / 2 > 1 ? window / 2 : 1;
  }
  void set_min_speech_hops(std::size_t hops) noexcept { min_speech_hops_ = hops; }

  // One hop: records whether it was speech and returns the decision.
  bool step(bool speech) noexcept;
  // Forgets the history, the speech run and the decision.
  void clear() noexcept;

  std::size_t window() const { return window_; }
  std::size_t hold_threshold() const { return hold_threshold_; }
  std::size_t min_speech_hops() const { return min_speech_hops_; }
  std::size_t speech_counter() const { return speech_counter_; }
  bool detected() const { return detected_; }

 private:
  std::array<bool, kHistoryLength> history_{};
  std::size_t write_index_ = 0;
  std::size_t window_ = 0;
  std::size_t min_speech_hops_ = 0;
  std::size_t hold_threshold_ = 1;
  std::size_t speech_counter_ = 0;
  bool detected_ = false;
};

// Owned by the audio thread. refresh() once per process call, decide() once per hop; neither
// allocates, locks or throws.
class VadDecision {
 public:
  static constexpr std::size_t kHistoryLength = HoldDecision::kHistoryLength;

  // Derives the hop counts from the shared parameters at this rate and hop.
  VadDecision(std::shared_ptr<VadShared> shared, std::uint32_t rate, std::size_t hop);

  // A new host rate and hop: the hop counts in use keep their durations, the decision state and
  // the shared result are cleared and the maximum hold follows the new hop length. The shared
  // parameters are left alone; the next refresh re-derives the counts from them.
  void configure(std::uint32_t rate, std::size_t hop);

  // Picks up parameter changes. A changed window or sensitivity invalidates the history.
  void refresh() noexcept;

  // One hop's decision; also published with the probability.
  bool decide(float probability) noexcept;

  // Clears the decision state and the shared result.
  void reset() noexcept;

  std::size_t window() const { return hold_.window(); }
  std::size_t hold_threshold() const { return hold_.hold_threshold(); }
  std::size_t min_speech_hops() const { return hold_.min_speech_hops(); }
  std::size_t speech_counter() const { return hold_.speech_counter(); }
  float sensitivity() const { return sensitivity_; }
  bool detected() const { return hold_.detected(); }
  std::uint32_t rate() const { return rate_; }
  std::size_t hop() const { return hop_; }
  const std::shared_ptr<VadShared>& shared() const { return shared_; }

 private:
  std::size_t hops(float seconds) const noexcept;

  HoldDecision hold_;
  float sensitivity_ = 0.0f;
  std::size_t hop_ = 0;
  std::uint32_t rate_ = 0;
  std::shared_ptr<VadShared> shared_;
};

}  // namespace qel::dsp
