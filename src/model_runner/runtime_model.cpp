#include "model_runner/runtime_model.h"

#include "model_runner/model_storage.h"
#include "model_runner/runners/enhancement_runner.h"

namespace qel::runner {

namespace {

using model::ModelKind;
using model::NetworkKind;

// Rows whose runner can be built today; the others of the kind table wait for their networks.
bool buildable(ModelKind metadata, NetworkKind network) {
  return (metadata == ModelKind::Enhancement || metadata == ModelKind::Identity) &&
         network == NetworkKind::Identity;
}

}  // namespace

std::optional<RunnerKind> runner_kind_for(ModelKind metadata, NetworkKind network) {
  switch (metadata) {
    case ModelKind::Enhancement:
      if (network == NetworkKind::Dfn || network == NetworkKind::FastEnhancer ||
          network == NetworkKind::Identity) {
        return RunnerKind::Enhancement;
      }
      break;
    case ModelKind::Identity:
      if (network == NetworkKind::Identity) return RunnerKind::Enhancement;
      break;
    case ModelKind::TseEnhancement:
      if (network == NetworkKind::Dfn) return RunnerKind::TseEnhancement;
      break;
    case ModelKind::Vad:
      if (network == NetworkKind::DfnVad) return RunnerKind::Vad;
      break;
    case ModelKind::Analysis:
      if (network == NetworkKind::ObservabilityUnet || network == NetworkKind::AudioInsightCrnn) {
        return RunnerKind::Analyzer;
      }
      break;
    case ModelKind::Enrollment:
      if (network == NetworkKind::TitaNet) return RunnerKind::Enrollment;
      break;
  }
  return std::nullopt;
}

EngineResult<RuntimeModel> RuntimeModel::from_model(
    std::shared_ptr<const model::ModelStorage> model) {
  QEL_CHECK(model != nullptr, "RuntimeModel needs a loaded model");
  const model::Model& m = model->model();
  const ModelKind metadata_kind = m.metadata().kind();
  const NetworkKind network_kind = m.network().kind();
  const std::optional<RunnerKind> kind = runner_kind_for(metadata_kind, network_kind);
  if (!kind || !buildable(metadata_kind, network_kind)) {
    return make_err(FailureKind::ModelTypeUnsupported);
  }

  auto storage = ModelStorage::create(network_kind, IdentityNetworkObject{}, m.arena_sizes(),
                                      runner_buffer_length(m.metadata(), m.network()));
  // The buildable rows are the identity enhancement runner, which has no detector head.
  return from_enhancement_runner(
      std::make_unique<EnhancementRunner>(std::move(model), std::move(storage)), false);
}

RuntimeModel RuntimeModel::from_enhancement_runner(
    std::unique_ptr<EnhancementModelInterface> runner, bool detector_head) {
  QEL_CHECK(runner != nullptr, "RuntimeModel needs a runner");
  RuntimeModel rt;
  rt.kind_ = RunnerKind::Enhancement;
  rt.detector_head_ = detector_head;
  rt.enhancement_ = runner.get();
  rt.info_ = runner.get();
  rt.owner_ = std::move(runner);
  return rt;
}

void RuntimeModel::reset() {
  switch (kind_) {
    case RunnerKind::Enhancement:
    case RunnerKind::TseEnhancement:
      enhancement_->reset();
      break;
    case RunnerKind::Vad:
      vad_->reset();
      break;
    case RunnerKind::Analyzer:
      analysis_->reset();
      break;
    case RunnerKind::Enrollment:
      enrollment_->reset();
      break;
  }
}

}  // namespace qel::runner
