// The analysis networks bound to the analyzer runner: built from the model's records, checked
// against the model's framing, arenas measured over a full analysis, and one analysis per call.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "model_runner/arena_plan.h"
#include "model_runner/model_interface.h"
#include "model_runner/model_storage.h"
#include "qelmodel/model.h"
#include "qelmodel/model_storage.h"

namespace qel::runner {

// The runner storage of an ObservabilityUnet or AudioInsightCrnn network with Analysis
// metadata, or why the model cannot be bound (ModelInvalid with a message).
Result<std::unique_ptr<ModelStorage>, PlanFailure> bind_analysis(const model::Model& model);

// What one analysis of analysis_frames frames needs of each arena (for tools).
Result<model::ArenaSizes, PlanFailure> measure_analysis_arenas(const model::Model& model);

class AnalyzerRunner final : public AnalysisModelInterface {
 public:
  // The storage must hold an analysis network; anything else is a broken invariant.
  AnalyzerRunner(std::shared_ptr<const model::ModelStorage> model,
                 std::unique_ptr<ModelStorage> storage);

  const std::string& id() const override { return model_->model().id(); }
  const model::ModelMetadata& metadata() const override { return model_->model().metadata(); }

  // More frames than analysis_frames, or a network that cannot run them, is a broken invariant
  // (thrown as Fatal; the analyzer reports it as an internal failure).
  AnalysisOutput process(std::span<const Complex> spectra) override;
  void reset() override;

  std::size_t bins() const { return bins_; }
  std::size_t analysis_frames() const { return analysis_frames_; }
  std::size_t analysis_count() const { return analysis_count_; }

 private:
  std::shared_ptr<const model::ModelStorage> model_;
  std::unique_ptr<ModelStorage> storage_;
  std::size_t bins_ = 0;
  std::size_t analysis_frames_ = 0;
  std::size_t analysis_count_ = 0;
};

}  // namespace qel::runner
