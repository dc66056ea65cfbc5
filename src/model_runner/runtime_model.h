// A loaded model bound to the runner of its kind.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "common/failure.h"
#include "model_runner/model_interface.h"
#include "qelmodel/metadata.h"
#include "qelmodel/model_storage.h"
#include "qelmodel/network.h"

namespace qel::runner {

enum class RunnerKind : std::uint8_t {
  Enhancement = 0,
  TseEnhancement = 1,
  Vad = 2,
  Analyzer = 3,
  Enrollment = 4,
};

// The kind table: which runner a metadata/network pair binds to, nothing for any other pair.
std::optional<RunnerKind> runner_kind_for(model::ModelKind metadata, model::NetworkKind network);

class RuntimeModel {
 public:
  // Refuses (ModelTypeUnsupported) a pair outside the kind table, and for now also the pairs
  // whose networks cannot be built yet. Allocation failures of the runner storage are fatal.
  static EngineResult<RuntimeModel> from_model(std::shared_ptr<const model::ModelStorage> model);

  // Wraps an enhancement runner built elsewhere (tests, tools). detector_head tells whether
  // its process() yields a speech probability.
  static RuntimeModel from_enhancement_runner(std::unique_ptr<EnhancementModelInterface> runner,
                                              bool detector_head);

  RunnerKind kind() const { return kind_; }
  const ModelInfo& info() const { return *info_; }
  const model::ModelMetadata& metadata() const { return info_->metadata(); }
  // Whether the bound network yields a speech probability (a detector head).
  bool has_detector_head() const { return detector_head_; }

  // The runner behind the interface of its kind; null for the other interfaces.
  EnhancementModelInterface* enhancement() const { return enhancement_; }
  TseEnhancementModelInterface* tse_enhancement() const { return tse_; }
  VadModelInterface* vad() const { return vad_; }
  AnalysisModelInterface* analysis() const { return analysis_; }
  EnrollmentModelInterface* enrollment() const { return enrollment_; }

  // Resets the recurrent state of whichever runner is bound.
  void reset();

 private:
  RuntimeModel() = default;

  RunnerKind kind_ = RunnerKind::Enhancement;
  bool detector_head_ = false;
  std::unique_ptr<ModelInfo> owner_;
  const ModelInfo* info_ = nullptr;
  EnhancementModelInterface* enhancement_ = nullptr;
  TseEnhancementModelInterface* tse_ = nullptr;
  VadModelInterface* vad_ = nullptr;
  AnalysisModelInterface* analysis_ = nullptr;
  EnrollmentModelInterface* enrollment_ = nullptr;
};

}  // namespace qel::runner
