/*
 * Turns a loaded model into one object that holds a single runner, chosen by the pair of metadata
 * kind and network kind. from_model maps the pair to a runner kind, binds the network into its
 * storage, and moves model and storage into the matching runner. The other factories accept a
 * finished runner, and from_model ends in them too, so every runner passes the same null check.
 * The runner sits in a variant indexed by RunnerKind, through which later calls are dispatched.
 */
#include "model_runner/runtime_model.h"

#include "common/failure_detail.h"
#include "model_runner/model_storage.h"
#include "model_runner/runners/analyzer_runner.h"
#include "model_runner/runners/dfn_binding.h"
#include "model_runner/runners/dfn_vad_binding.h"
#include "model_runner/runners/enhancement_runner.h"
#include "model_runner/runners/enrollment_runner.h"
#include "model_runner/runners/fast_enhancer_binding.h"
#include "model_runner/runners/tse_enhancement_runner.h"
#include "model_runner/runners/vad_runner.h"

namespace qel::runner {

namespace {

using model::ModelKind;
using model::NetworkKind;

// Rows whose runner can be built today; the others of the kind table wait for their networks.
bool buildable(ModelKind metadata, NetworkKind network) {
  // This list has to stay in step with runner_kind_for: from_model needs a pair to be in both, and
  // reports ModelTypeUnsupported if either lacks it.
  if (metadata == ModelKind::Enhancement && network == NetworkKind::Dfn) return true;
  if (metadata == ModelKind::Enhancement && network == NetworkKind::FastEnhancer) return true;
  if (metadata == ModelKind::TseEnhancement && network == NetworkKind::Dfn) return true;
  if (metadata == ModelKind::Vad && network == NetworkKind::DfnVad) return true;
  if (metadata == ModelKind::Enrollment && network == NetworkKind::TitaNet) return true;
  if (metadata == ModelKind::Analysis &&
      (network == NetworkKind::ObservabilityUnet || network == NetworkKind::AudioInsightCrnn)) {
    return true;
  }
  // The Identity network is accepted under two metadata kinds, and both lead to the enhancement
  // runner.
  return (metadata == ModelKind::Enhancement || metadata == ModelKind::Identity) &&
         network == NetworkKind::Identity;
}

}  // namespace

std::optional<RunnerKind> runner_kind_for(ModelKind metadata, NetworkKind network) {
  // A known metadata kind with an unsuitable network leaves the switch and yields no runner. Vad
  // metadata with a Dfn network is one such pair, even if that network has a detector head.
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
  // This reference points into the object that model owns, so it is used only before the last
  // switch moves model away.
  const model::Model& m = model->model();
  const ModelKind metadata_kind = m.metadata().kind();
  const NetworkKind network_kind = m.network().kind();
  const std::optional<RunnerKind> kind = runner_kind_for(metadata_kind, network_kind);
  // Unsupported pairs are turned away before any network is built or memory planned.
  if (!kind || !buildable(metadata_kind, network_kind)) {
    return make_err(FailureKind::ModelTypeUnsupported);
  }

  // The network object of the pair with its arenas; each network joins with its binding here.
  std::unique_ptr<ModelStorage> storage;
  // This stays false unless a Dfn network reports a detector head; the VAD factory sets its own
  // value.
  bool detector_head = false;
  if (network_kind == NetworkKind::Dfn) {
    auto bound = bind_dfn(m);
    if (!bound.ok()) {
      // The returned failure carries only the kind, so the message is passed on separately.
      set_failure_detail(bound.error().message);
      return make_err(bound.error().kind);
    }
    storage = std::move(bound.value());
    // The network has to be asked now, while the storage is still held here and not yet moved into
    // a runner.
    detector_head = std::get<lattix::DeepFilterNet>(storage->network()).has_vad();
  } else if (network_kind == NetworkKind::DfnVad || network_kind == NetworkKind::FastEnhancer ||
             *kind == RunnerKind::Analyzer || *kind == RunnerKind::Enrollment) {
    // The last branch relies on the enclosing condition: once DfnVad, FastEnhancer and enrollment
    // are ruled out, only the analyzer remains. A new kind added to that condition needs its own
    // branch here, or it would be bound as an analysis network.
    auto bound = network_kind == NetworkKind::DfnVad         ? bind_dfn_vad(m)
                 : network_kind == NetworkKind::FastEnhancer ? bind_fast_enhancer(m)
                 : *kind == RunnerKind::Enrollment           ? bind_enrollment(m)
                                                             : bind_analysis(m);
    if (!bound.ok()) {
      set_failure_detail(bound.error().message);
      return make_err(bound.error().kind);
    }
    storage = std::move(bound.value());
  } else {
    // The identity network needs no working memory beyond the minimal block.
    storage = ModelStorage::create(network_kind, IdentityNetworkObject{}, model::ArenaSizes{},
                                   runner_buffer_length(m.metadata(), m.network()));
  }
  // Each case gives up both model and storage to its runner and returns at once, so neither is
  // used after the move.
  switch (*kind) {
    case RunnerKind::Enhancement:
      return from_enhancement_runner(
          std::make_unique<EnhancementRunner>(std::move(model), std::move(storage)), detector_head);
    case RunnerKind::Analyzer:
      return from_analysis_runner(
          std::make_unique<AnalyzerRunner>(std::move(model), std::move(storage)));
    case RunnerKind::TseEnhancement:
      return from_tse_enhancement_runner(
          std::make_unique<TseEnhancementRunner>(std::move(model), std::move(storage)),
          detector_head);
    case RunnerKind::Vad:
      return from_vad_runner(std::make_unique<VadRunner>(std::move(model), std::move(storage)));
    case RunnerKind::Enrollment:
      return from_enrollment_runner(
          std::make_unique<EnrollmentRunner>(std::move(model), std::move(storage)));
  }
  // Reached only if the kind matches none of the cases above.
  return make_err(FailureKind::ModelTypeUnsupported);
}

namespace {

// Every runner a RuntimeModel holds is checked here, so the accessors never see null.
template <RunnerKind K, class R>
RuntimeModel::Runner hold(std::unique_ptr<R> runner) {
  QEL_CHECK(runner != nullptr, "RuntimeModel needs a runner");
  // The enumerator's value is used directly as the variant index, so the order of RunnerKind and
  // the order of the Runner alternatives must match.
  return RuntimeModel::Runner(std::in_place_index<static_cast<std::size_t>(K)>, std::move(runner));
}

}  // namespace

RuntimeModel::RuntimeModel(Runner runner, bool detector_head)
    : runner_(std::move(runner)), detector_head_(detector_head) {}

RuntimeModel RuntimeModel::from_enhancement_runner(
    std::unique_ptr<EnhancementModelInterface> runner, bool detector_head) {
  return RuntimeModel(hold<RunnerKind::Enhancement>(std::move(runner)), detector_head);
}

RuntimeModel RuntimeModel::from_tse_enhancement_runner(
    std::unique_ptr<TseEnhancementModelInterface> runner, bool detector_head) {
  return RuntimeModel(hold<RunnerKind::TseEnhancement>(std::move(runner)), detector_head);
}

RuntimeModel RuntimeModel::from_vad_runner(std::unique_ptr<VadModelInterface> runner) {
  // A VAD runner counts as having a detector whatever the model says, while the analysis and
  // enrollment factories below pass false.
  return RuntimeModel(hold<RunnerKind::Vad>(std::move(runner)), true);
}

RuntimeModel RuntimeModel::from_analysis_runner(std::unique_ptr<AnalysisModelInterface> runner) {
  return RuntimeModel(hold<RunnerKind::Analyzer>(std::move(runner)), false);
}

RuntimeModel RuntimeModel::from_enrollment_runner(
    std::unique_ptr<EnrollmentModelInterface> runner) {
  return RuntimeModel(hold<RunnerKind::Enrollment>(std::move(runner)), false);
}

const ModelInfo& RuntimeModel::info() const {
  // The explicit return type matters: without it the lambda would return a ModelInfo by value
  // instead of a reference into the held runner.
  return std::visit([](const auto& r) -> const ModelInfo& { return *r; }, runner_);
}

EnhancementModelInterface* RuntimeModel::enhancement() const {
  // The variant holds one runner, so at most one lookup succeeds. A target-speaker runner is
  // returned through the plain enhancement interface, which lets a caller process frames the same
  // way for both kinds; for other runners the result is null.
  if (auto* r = get<RunnerKind::Enhancement>()) return r;
  return get<RunnerKind::TseEnhancement>();
}

void RuntimeModel::reset() {
  // The call goes to whichever runner is held, and what it clears is up to that runner: enrollment
  // does nothing, while the target-speaker runner keeps its voiceprint.
  std::visit([](const auto& r) { r->reset(); }, runner_);
}

}  // namespace qel::runner
