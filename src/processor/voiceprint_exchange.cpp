/*
 * Publishing copies the values into the writer's back slot and into a separate `latest_` copy
 * under one mutex, while taking swaps slots without touching that mutex.
 */
#include "processor/voiceprint_exchange.h"

#include <algorithm>

namespace qel::engine {

namespace {

AlignedBuffer<float> slot(std::size_t length) {
  // A length of 0 still gets a one-element buffer, so data() has storage behind it.
  return AlignedBuffer<float>(std::max<std::size_t>(length, 1));
}

}  // namespace

VoiceprintExchange::VoiceprintExchange(std::size_t length)
    : VoiceprintExchange(length,
                         dsp::make_triple_buffer(slot(length), slot(length), slot(length))) {}

VoiceprintExchange::VoiceprintExchange(std::size_t length, Slots slots)
    : length_(length),
      writer_(std::move(slots.first)),
      reader_(std::move(slots.second)),
      latest_(slot(length)) {
  // The buffer starts with its middle slot marked fresh; nothing has been published yet.
  reader_.update();
}

void VoiceprintExchange::publish(const float* values) {
  const std::lock_guard<std::mutex> lock(writers_);
  std::copy_n(values, length_, writer_.back().data());
  std::copy_n(values, length_, latest_.data());
  has_latest_ = true;
  writer_.publish();
}

bool VoiceprintExchange::latest(std::span<float> out) const {
  const std::lock_guard<std::mutex> lock(writers_);
  // An `out` shorter than length_ is left untouched although the result is still true, so the
  // caller must size it first.
  if (has_latest_ && out.size() >= length_) std::copy_n(latest_.data(), length_, out.begin());
  return has_latest_;
}

const float* VoiceprintExchange::take() {
  if (!reader_.update()) return nullptr;
  return reader_.front().data();
}

}  // namespace qel::engine
