// A loaded model bound to the runner of its kind.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "common/failure.h"
#include "model_runner/model_interface.h"
#include "qelmodel/metadata.h"
#include "qelmodel/model_storage.h"
#include "qelmodel/network.h"

namespace qel::runner {

// The variant index of RuntimeModel's runner, so the tag cannot disagree with what is held.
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
  // One owned runner per kind, in RunnerKind order.
  using Runner =
      std::variant<std::unique_ptr<EnhancementModelInterface>,
                   std::unique_ptr<TseEnhancementModelInterface>,
                   std::unique_ptr<VadModelInterface>, std::unique_ptr<AnalysisModelInterface>,
                   std::unique_ptr<EnrollmentModelInterface>>;

  // Refuses (ModelTypeUnsupported) a pair outside the kind table, and for now also the pairs
  // whose networks cannot be built yet. Allocation failures of the runner storage are fatal.
  static EngineResult<RuntimeModel> from_model(std::shared_ptr<const model::ModelStorage> model);

  // One factory per kind, for runners built elsewhere (binding, tests, tools); a null runner is a
  // broken invariant. detector_head tells whether the enhancement runner's process() yields a
  // speech probability; a detector always does, analysis and enrollment runners never.
  static RuntimeModel from_enhancement_runner(std::unique_ptr<EnhancementModelInterface> runner,
                                              bool detector_head);
  static RuntimeModel from_tse_enhancement_runner(
      std::unique_ptr<TseEnhancementModelInterface> runner, bool detector_head);
  static RuntimeModel from_vad_runner(std::unique_ptr<VadModelInterface> runner);
  static RuntimeModel from_analysis_runner(std::unique_ptr<AnalysisModelInterface> runner);
  static RuntimeModel from_enrollment_runner(std::unique_ptr<EnrollmentModelInterface> runner);

  RunnerKind kind() const { return static_cast<RunnerKind>(runner_.index()); }
  const ModelInfo& info() const;
  const model::ModelMetadata& metadata() const { return info().metadata(); }
  // Whether the bound network yields a speech probability (a detector head).
  bool has_detector_head() const { return detector_head_; }

  // The runner behind the interface of its kind; null for the other kinds. Both enhancement
  // kinds answer enhancement().
  EnhancementModelInterface* enhancement() const;
  TseEnhancementModelInterface* tse_enhancement() const {
    return get<RunnerKind::TseEnhancement>();
  }
  VadModelInterface* vad() const { return get<RunnerKind::Vad>(); }
  AnalysisModelInterface* analysis() const { return get<RunnerKind::Analyzer>(); }
  EnrollmentModelInterface* enrollment() const { return get<RunnerKind::Enrollment>(); }

  // Resets the recurrent state of whichever runner is bound.
  void reset();

 private:
  RuntimeModel(Runner runner, bool detector_head);

  template <RunnerKind K>
  using Held =
      typename std::variant_alternative_t<static_cast<std::size_t>(K), Runner>::element_type;

  template <RunnerKind K>
  Held<K>* get() const {
    const auto* held = std::get_if<static_cast<std::size_t>(K)>(&runner_);
    return held != nullptr ? held->get() : nullptr;
  }

  Runner runner_;
  bool detector_head_ = false;
};

}  // namespace qel::runner
