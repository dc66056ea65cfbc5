// One minimal runner per runner kind, counting resets, for the RuntimeModel and processor tests.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "lattix/tensor.h"
#include "model_runner/model_interface.h"
#include "qelmodel/metadata.h"

namespace qel::testing {

// Test doubles that run no network: this base answers id and metadata from what the constructor
// was given and only counts resets, while each derived stub adds a process that ignores the
// spectrum and returns a fixed result. Tests can therefore check binding, routing and reset calls
// without real weights. The counters are public so a test can read them straight from the stub.
template <class Interface>
class StubInfo : public Interface {
 public:
  explicit StubInfo(model::ModelMetadata metadata, std::string id = "stub")
      : metadata_(std::move(metadata)), id_(std::move(id)) {}
  const std::string& id() const override { return id_; }
  const model::ModelMetadata& metadata() const override { return metadata_; }
  void reset() override { ++resets; }
  std::size_t resets = 0;

 private:
  model::ModelMetadata metadata_;
  std::string id_;
};

// Leaves the spectrum alone; no probability.
class StubEnhancement : public StubInfo<runner::EnhancementModelInterface> {
 public:
  using StubInfo::StubInfo;
  runner::EnhancementOutput process(std::span<runner::Complex>) override {
    // A success that holds an empty optional: the call worked but gave no probability, so a caller
    // has to check both levels before reading a float.
    return std::optional<float>();
  }
};

// An identity target-speaker runner whose voiceprint is present once one is set.
class StubTse : public StubInfo<runner::TseEnhancementModelInterface> {
 public:
  using StubInfo::StubInfo;
  runner::EnhancementOutput process(std::span<runner::Complex>) override {
    ++frames;
    return std::optional<float>();
  }
  // Accepts a tensor of whatever length, so the length error in the return type never comes from
  // this stub.
  Status<runner::VoiceprintLengthError> set_voiceprint(const lattix::Tensor& v) override {
    voiceprint_ = v.copy_into_boxed();
    has_voiceprint_ = true;
    return {};
  }
  const lattix::Tensor* voiceprint() const override {
    // Null until the first set_voiceprint. The inherited reset only counts, so a voiceprint
    // survives it, and a later set replaces the tensor behind a pointer handed out earlier.
    return has_voiceprint_ ? &voiceprint_ : nullptr;
  }
  std::size_t frames = 0;

 private:
  lattix::Tensor voiceprint_;
  bool has_voiceprint_ = false;
};

class StubVad : public StubInfo<runner::VadModelInterface> {
 public:
  using StubInfo::StubInfo;
  // The same probability for every frame, whatever its length, so the result never depends on the
  // input.
  runner::VadOutput process(std::span<const runner::Complex>) override { return 0.5f; }
};

class StubAnalysis : public StubInfo<runner::AnalysisModelInterface> {
 public:
  using StubInfo::StubInfo;
  runner::AnalysisOutput process(std::span<const runner::Complex>) override { return {}; }
};

class StubEnrollment : public StubInfo<runner::EnrollmentModelInterface> {
 public:
  using StubInfo::StubInfo;
  lattix::Tensor process(std::span<const runner::Complex>) override { return {}; }
};

}  // namespace qel::testing
