/*
 * Turns a speech probability per hop into a steady yes/no decision. Control threads leave
 * durations in seconds and a sensitivity in VadShared; on the audio thread refresh() converts them
 * to hop counts and decide() compares each probability with the sensitivity, passes the flag
 * through HoldDecision::step() and publishes the outcome back to VadShared. HoldDecision counts
 * only hops, so a new rate or hop length reaches it through the conversions in VadDecision.
 */
#include "dsp/vad_decision.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace qel::dsp {

namespace {

// The hold is bounded by half the history, at the hop length in effect.
float maximum_hold_for(std::uint32_t rate, std::size_t hop) {
  // The factor 300 is half of kHistoryLength and has to change with it. Hops of 480 samples at
  // 48000 Hz give 300 * 480 / 48000 = 3 seconds.
  return 300.0f * static_cast<float>(hop) / static_cast<float>(rate);
}

std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

}  // namespace

std::size_t round_to_hops(float x) {
  // NaN fails the comparison, so it returns here together with zero and negative input; converting
  // any of those except zero to size_t below could be undefined.
  if (!(x > 0.0f)) return 0;
  const float r = std::round(x);
  // The largest size_t is not representable as a float; compare against 2^64 instead.
  if (r >= 18446744073709551616.0f) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(r);
}

VadShared::VadShared(float hold_seconds, float minimum_seconds, float sensitivity,
                     std::uint32_t rate, std::size_t hop)
    : raw_probability_(bits(0.0f)),
      maximum_hold_(bits(maximum_hold_for(rate, hop))),
      hold_(bits(hold_seconds)),
      minimum_(bits(minimum_seconds)),
      sensitivity_(bits(sensitivity)) {}

EngineStatus VadShared::set_parameter(VadParameter parameter, float value) {
  // Written as !(in range) so that NaN is refused too.
  switch (parameter) {
    case VadParameter::SpeechHoldDuration:
      // The limit is the one in force at this call. A later configure() can lower it below a hold
      // already stored, which then stays as it is; window_for() caps the window at the history
      // length in either case.
      if (!(value >= 0.0f && value <= maximum_hold())) break;
      store(hold_, value);
      return {};
    case VadParameter::Sensitivity:
      if (!(value >= 0.0f && value <= 1.0f)) break;
      store(sensitivity_, value);
      return {};
    case VadParameter::MinimumSpeechDuration:
      if (!(value >= 0.0f && value <= 1.0f)) break;
      store(minimum_, value);
      return {};
  }
  // Refused values break out to here, and so does a parameter number that matches no enumerator.
  return make_err(FailureKind::ParameterOutOfRange);
}

EngineResult<float> VadShared::get_parameter(VadParameter parameter) const {
  switch (parameter) {
    case VadParameter::SpeechHoldDuration:
      return speech_hold_duration();
    case VadParameter::Sensitivity:
      return sensitivity();
    case VadParameter::MinimumSpeechDuration:
      return minimum_speech_duration();
  }
  return make_err(FailureKind::ParameterOutOfRange);
}

void VadShared::clear() {
  speech_detected_.store(false, std::memory_order_relaxed);
  store(raw_probability_, 0.0f);
}

void VadShared::publish(bool detected, float probability) {
  speech_detected_.store(detected, std::memory_order_relaxed);
  store(raw_probability_, probability);
}

VadDecision::VadDecision(std::shared_ptr<VadShared> shared, std::uint32_t rate, std::size_t hop)
    : hop_(hop), rate_(rate), shared_(std::move(shared)) {
  QEL_CHECK(shared_ != nullptr, "VadDecision needs a shared record");
  QEL_CHECK(rate > 0 && hop > 0, "VadDecision needs a non-zero rate and hop");
  // A hold of 0.05 s with 10 ms hops is 5 hops, which gives a window of 10 and a threshold of 5.
  hold_.set_window(HoldDecision::window_for(hops(shared_->speech_hold_duration())));
  hold_.set_min_speech_hops(hops(shared_->minimum_speech_duration()));
  sensitivity_ = shared_->sensitivity();
  hold_.clear();
}

void VadDecision::configure(std::uint32_t rate, std::size_t hop) {
  QEL_CHECK(rate > 0 && hop > 0, "VadDecision needs a non-zero rate and hop");
  const float old_hop = static_cast<float>(hop_);
  const float old_rate = static_cast<float>(rate_);
  // Both durations come from the counts in use and the old rate and hop, so they must be computed
  // before rate_ and hop_ change; hops() below then converts them with the new ones. A window of
  // 10 at 480 samples and 48000 Hz is a hold of 0.05 s, and becomes a window of 20 when the hop is
  // 240.
  const float minimum = static_cast<float>(hold_.min_speech_hops()) * old_hop / old_rate;
  const float hold = (static_cast<float>(hold_.window()) * old_hop / 2.0f) / old_rate;
  rate_ = rate;
  hop_ = hop;
  hold_.set_min_speech_hops(hops(minimum));
  hold_.set_window(HoldDecision::window_for(hops(hold)));
  hold_.clear();
  shared_->clear();
  shared_->set_maximum_hold(maximum_hold_for(rate, hop));
}

void VadDecision::refresh() noexcept {
  const std::size_t window = HoldDecision::window_for(hops(shared_->speech_hold_duration()));
  // step() uses the first window entries of the history as a ring, so flags stored under another
  // length would be counted out of their order.
  if (window != hold_.window()) {
    hold_.set_window(window);
    hold_.clear();
  }
  // No clearing is needed for the minimum, because step() compares it with the running count
  // afresh at each speech hop.
  hold_.set_min_speech_hops(hops(shared_->minimum_speech_duration()));
  // A relative tolerance, so that a value that only went through a float round trip elsewhere
  // does not throw away the history.
  const float s = shared_->sensitivity();
  // Near 0.5 the tolerance is about 0.0000019. A smaller change is ignored and the old sensitivity
  // stays in use; two zeros give a tolerance of 0 and no difference, so they count as equal.
  const float tolerance = 0x1p-18f * std::max(std::fabs(s), std::fabs(sensitivity_));
  if (std::fabs(s - sensitivity_) > tolerance) {
    sensitivity_ = s;
    hold_.clear();
  }
}

// The new flag is stored before counting, so the current hop is part of the window. With a window
// of 10 and a threshold of 5, silence after ten speech hops leaves counts of 9, 8, 7, 6 and 5,
// which hold the decision, and the sixth silent hop drops it. A window of 0 counts nothing against
// a threshold of 1, so there is no hold.
bool HoldDecision::step(bool speech) noexcept {
  const std::size_t idx = window_ == 0 ? 0 : (write_index_ + 1) % window_;
  history_[idx] = speech;
  // The hold only extends speech already reported: it never raises the decision in silence, and
  // a short run inside a hold cannot drop it while speech goes on.
  const auto in_window = static_cast<std::size_t>(std::count(
      history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(window_), true));
  // detected_ is still the previous hop's decision here, so this must come before the branches
  // overwrite it.
  const bool held = detected_ && in_window >= hold_threshold_;
  if (speech) {
    // Stops at the maximum, since wrapping to 0 would make a long run look like a new one.
    if (speech_counter_ < std::numeric_limits<std::size_t>::max()) ++speech_counter_;
    detected_ = speech_counter_ >= min_speech_hops_ || held;
  } else {
    // One silent hop ends the run, so once the hold has lapsed a new rise needs the full minimum
    // again.
    speech_counter_ = 0;
    detected_ = held;
  }
  write_index_ = idx;
  return detected_;
}

void HoldDecision::clear() noexcept {
  history_.fill(false);
  write_index_ = 0;
  speech_counter_ = 0;
  detected_ = false;
}

bool VadDecision::decide(float probability) noexcept {
  // The comparison is strict: a probability equal to the sensitivity counts as silence, and so
  // does NaN.
  const bool detected = hold_.step(probability > sensitivity_);
  shared_->publish(detected, probability);
  return detected;
}

void VadDecision::reset() noexcept {
  hold_.clear();
  shared_->clear();
}

std::size_t VadDecision::hops(float seconds) const noexcept {
  return round_to_hops(seconds * static_cast<float>(rate_) / static_cast<float>(hop_));
}

}  // namespace qel::dsp
