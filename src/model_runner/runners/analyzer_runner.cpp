/*
 * Turns a model with analysis metadata into a runnable network and runs analyses on it. Binding
 * builds the network, sizes its arenas with a pass over silent frames and moves both into a runner
 * storage. The runner then writes the magnitudes of the incoming spectra to the storage's buffer
 * and lends that buffer to the network as a frames-by-bins tensor. Binding reports an unsuitable
 * model as a value, while a broken condition during an analysis goes through QEL_CHECK or fatal.
 * Calls share the buffer and the arenas, so they must not overlap on one runner.
 */
#include "model_runner/runners/analyzer_runner.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/failure.h"
#include "qelmodel/network.h"

namespace qel::runner {

namespace {

using lattix::AudioInsightCrnn;
using lattix::ObservabilityUnet;
using lattix::Shape;
using lattix::Tensor;

constexpr const char* kWrongNetwork = "AnalyzerRunner was created with an analysis model";

Err<PlanFailure> invalid(std::string message) {
  return Err<PlanFailure>{PlanFailure{FailureKind::ModelInvalid, std::move(message)}};
}

// Success also guarantees that the model has analysis metadata with at least one frame. The
// helpers below depend on that, so build must succeed before they are used.
Result<NetworkObject, PlanFailure> build(const model::Model& model) {
  const auto* meta = model.metadata().get_if<model::AnalysisMetadata>();
  if (meta == nullptr) return invalid("not an analysis model");
  if (meta->stft.fft_size < 2) return invalid("the analysis model's fft size is below 2");
  if (meta->analysis_frames == 0) return invalid("the analysis model analyses no frames");
  if (const auto* u = model.network().get_if<model::ObservabilityUnetNetwork>()) {
    // This network's configuration carries its own fft size, which could disagree with the
    // metadata. AudioInsightCrnn instead receives the bin count as an argument of each forward
    // call.
    if (u->config.fft_size != meta->stft.fft_size) {
      return invalid("the network's fft size differs from the model's framing");
    }
    auto net = ObservabilityUnet::create(u->config, u->params);
    if (!net.ok()) return invalid(net.error().message);
    return NetworkObject(std::move(net.value()));
  }
  if (const auto* c = model.network().get_if<model::AudioInsightCrnnNetwork>()) {
    auto net = AudioInsightCrnn::create(c->config, c->params);
    if (!net.ok()) return invalid(net.error().message);
    return NetworkObject(std::move(net.value()));
  }
  return invalid("not an analysis network");
}

std::array<float, 10> run(NetworkObject& net, lattix::ArenaSet& arenas, const Tensor& magnitudes,
                          std::size_t bins) {
  if (auto* u = std::get_if<ObservabilityUnet>(&net)) return u->forward(arenas, magnitudes);
  if (auto* c = std::get_if<AudioInsightCrnn>(&net)) return c->forward(arenas, magnitudes, bins);
  fatal(kWrongNetwork);
}

// A full analysis of silence: the analyzer always hands over analysis_frames frames.
ArenaPass zero_pass(NetworkObject& net, std::size_t frames, std::size_t bins) {
  // The network is captured by reference, so it must stay in place until the last pass has run.
  // The magnitudes are created inside the pass because planning may call it several times.
  return [&net, frames, bins](lattix::ArenaSet& arenas) {
    std::vector<float> mags(frames * bins, 0.0f);
    run(net, arenas, Tensor::borrowed(mags.data(), mags.size(), Shape::standard({frames, bins})),
        bins);
  };
}

std::size_t bins_of(const model::Model& model) { return model.metadata().stft().fft_size / 2 + 1; }
std::size_t frames_of(const model::Model& model) {
  // Dereferences the metadata without a test; build has already rejected models where it is null.
  return model.metadata().get_if<model::AnalysisMetadata>()->analysis_frames;
}

}  // namespace

Result<model::ArenaSizes, PlanFailure> measure_analysis_arenas(const model::Model& model) {
  auto net = build(model);
  if (!net.ok()) return make_err(std::move(net.error()));
  // The declared arena sizes are not consulted, so this gives a result even for a model that
  // declares too little. The network is dropped afterwards.
  return measure_arenas(zero_pass(net.value(), frames_of(model), bins_of(model)));
}

Result<std::unique_ptr<ModelStorage>, PlanFailure> bind_analysis(const model::Model& model) {
  auto built = build(model);
  if (!built.ok()) return make_err(std::move(built.error()));
  NetworkObject net = std::move(built.value());
  // The pass refers to the local net, and it is gone once this statement ends. Only then may net
  // be moved into the storage below.
  auto planned = plan_arenas(model.arena_sizes(), zero_pass(net, frames_of(model), bins_of(model)));
  if (!planned.ok()) return make_err(std::move(planned.error()));
  const std::size_t len = runner_buffer_length(model.metadata(), model.network());
  return ModelStorage::create(model.network().kind(), std::move(net),
                              std::move(planned.value().arenas), len);
}

AnalyzerRunner::AnalyzerRunner(std::shared_ptr<const model::ModelStorage> model,
                               std::unique_ptr<ModelStorage> storage)
    : model_(std::move(model)), storage_(std::move(storage)) {
  // The members are tested rather than the parameters, which were emptied by the moves above.
  QEL_CHECK(model_ != nullptr && storage_ != nullptr, kWrongNetwork);
  const NetworkObject& net = storage_->network();
  QEL_CHECK(std::holds_alternative<ObservabilityUnet>(net) ||
                std::holds_alternative<AudioInsightCrnn>(net),
            kWrongNetwork);
  const auto* meta = model_->model().metadata().get_if<model::AnalysisMetadata>();
  // The model and the storage arrive separately, so finding an analysis network does not prove
  // that the metadata is of the analysis type.
  QEL_CHECK(meta != nullptr, kWrongNetwork);
  bins_ = meta->stft.fft_size / 2 + 1;
  analysis_frames_ = meta->analysis_frames;
  analysis_count_ = meta->analysis_count;
}

AnalysisOutput AnalyzerRunner::process(std::span<const Complex> spectra) {
  const std::size_t F = bins_;
  QEL_CHECK(F != 0, "attempt to divide by zero");
  // Integer division drops a trailing partial frame: with 257 bins, 1000 values give 3 frames, and
  // the last 229 values are ignored. Short input is not padded, so the network sees the actual T,
  // which is 0 for input shorter than one frame.
  const std::size_t T = spectra.size() / F;
  const std::span<float> mags = storage_->runner_buffer();
  // The buffer was sized as analysis_frames * bins, so this limits the number of whole frames. It
  // must come before the loop, which writes without bounds checks.
  QEL_CHECK(T * F <= mags.size(), "analysis input is longer than the spectrogram buffer");
  for (std::size_t i = 0; i < T * F; ++i) {
    const float re = spectra[i].real(), im = spectra[i].imag();
    mags[i] = std::sqrt(re * re + im * im);
  }
  lattix::ArenaSet& arenas = storage_->arenas();
  // Releases what the previous analysis took from the linear arena. Planning measured a pass that
  // began empty, so without this the space would run short over repeated calls.
  arenas.linear().rewind();
  AnalysisOutput out;
  out.values = run(storage_->network(), arenas,
                   Tensor::borrowed(mags.data(), T * F, Shape::standard({T, F})), F);
  return out;
}

void AnalyzerRunner::reset() {
  // Clears the whole spectrogram, including frames a shorter analysis left untouched. The network
  // object and the arenas are not changed here.
  const std::span<float> buffer = storage_->runner_buffer();
  std::fill(buffer.begin(), buffer.end(), 0.0f);
}

}  // namespace qel::runner
