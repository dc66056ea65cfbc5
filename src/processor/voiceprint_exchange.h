// Hands a voiceprint from control threads to the audio thread: three preallocated slots in a
// triple buffer, so the audio side never waits or allocates, and the control side allocates
// nothing once the exchange exists.
#pragma once

#include <cstddef>
#include <mutex>
#include <span>
#include <utility>

#include "common/aligned_buffer.h"
#include "dsp/triple_buffer.h"

namespace qel::engine {

class VoiceprintExchange {
 public:
  // Allocates every slot for voiceprints of `length` values.
  explicit VoiceprintExchange(std::size_t length);
  VoiceprintExchange(const VoiceprintExchange&) = delete;
  VoiceprintExchange& operator=(const VoiceprintExchange&) = delete;

  std::size_t length() const { return length_; }

  // Control side, any thread: publishes a copy of `length()` values. Writers are serialised
  // among themselves; the audio side never takes that lock.
  void publish(const float* values);
  // Control side: whether a voiceprint has been published; the last one is copied into `out`
  // when it holds length() values.
  bool latest(std::span<float> out) const;

  // Audio side: the newest voiceprint published since the last take, else null. The values
  // stay untouched by writers until the next take.
  const float* take();

 private:
  using Slots = std::pair<dsp::TripleBufferWriter<AlignedBuffer<float>>,
                          dsp::TripleBufferReader<AlignedBuffer<float>>>;
  VoiceprintExchange(std::size_t length, Slots slots);

  std::size_t length_;
  mutable std::mutex writers_;
  dsp::TripleBufferWriter<AlignedBuffer<float>> writer_;
  dsp::TripleBufferReader<AlignedBuffer<float>> reader_;
  AlignedBuffer<float> latest_;
  bool has_latest_ = false;
};

}  // namespace qel::engine
