/*
 * Runs TitaNet over a whole block of spectra in one call. Binding builds the network and plans its
 * arenas over the largest frame count the metadata allows. The runner then rearranges the caller's
 * frame-by-frame spectra into separate real and imaginary planes in the runner buffer and hands
 * those to the network. Binding and the constructor both derive the bin count from the metadata's
 * FFT size, and the two must agree.
 */
#include "model_runner/runners/enrollment_runner.h"

#include <vector>

#include "common/failure.h"
#include "model_runner/runners/network_binding.h"
#include "qelmodel/network.h"

namespace qel::runner {

namespace {

using lattix::TitaNet;

constexpr const char* kWrongNetwork =
    "internal error: entered unreachable code: EnrollmentRunner was created with a TitaNet model";

Result<NetworkObject, PlanFailure> build(const model::Model& model) {
  const auto* meta = model.metadata().get_if<model::EnrollmentMetadata>();
  if (meta == nullptr) return invalid_model("not an enrollment model");
  // A limit of zero would leave process with no length it accepts, as it needs at least one frame
  // and at most this many.
  if (meta->enrollment_frames == 0) return invalid_model("the enrollment model takes no frames");
  const auto* record = model.network().get_if<model::TitaNetNetwork>();
  if (record == nullptr) return invalid_model("not a TitaNet network");
  // The spectrum of a real signal has fft_size / 2 + 1 distinct bins, so an FFT size of 512 gives
  // 257.
  auto net = TitaNet::create(record->params, meta->stft.fft_size / 2 + 1);
  if (!net.ok()) return invalid_model(net.error().message);
  return NetworkObject(std::move(net.value()));
}

// A full enrollment of silence: the most frames a call may carry.
ArenaPass zero_pass(NetworkObject& net, std::size_t frames, std::size_t bins) {
  return [&net, frames, bins](lattix::ArenaSet& arenas) {
    std::vector<float> planes(2 * frames * bins, 0.0f);
    std::get<TitaNet>(net).forward(arenas, planes.data(), frames);
  };
}

std::size_t bins_of(const model::Model& model) { return model.metadata().stft().fft_size / 2 + 1; }
std::size_t frames_of(const model::Model& model) {
  // The metadata pointer is not tested here, so this may be called only after build has succeeded
  // for the same model.
  return model.metadata().get_if<model::EnrollmentMetadata>()->enrollment_frames;
}

}  // namespace

Result<model::ArenaSizes, PlanFailure> measure_enrollment_arenas(const model::Model& model) {
  auto net = build(model);
  if (!net.ok()) return make_err(std::move(net.error()));
  return measure_arenas(zero_pass(net.value(), frames_of(model), bins_of(model)));
}

Result<std::unique_ptr<ModelStorage>, PlanFailure> bind_enrollment(const model::Model& model) {
  auto built = build(model);
  if (!built.ok()) return make_err(std::move(built.error()));
  // The network gets a named home first because the pass refers to it; it is moved into the
  // storage only once planning is done.
  NetworkObject net = std::move(built.value());
  auto planned = plan_arenas(model.arena_sizes(), zero_pass(net, frames_of(model), bins_of(model)));
  if (!planned.ok()) return make_err(std::move(planned.error()));
  return ModelStorage::create(model.network().kind(), std::move(net),
                              std::move(planned.value().arenas),
                              runner_buffer_length(model.metadata(), model.network()));
}

EnrollmentRunner::EnrollmentRunner(std::shared_ptr<const model::ModelStorage> model,
                                   std::unique_ptr<ModelStorage> storage)
    : BoundRunner(std::move(model), std::move(storage)) {
  QEL_CHECK(model_ != nullptr && storage_ != nullptr, kWrongNetwork);
  QEL_CHECK(std::holds_alternative<TitaNet>(storage_->network()), kWrongNetwork);
  const auto* meta = model_->model().metadata().get_if<model::EnrollmentMetadata>();
  QEL_CHECK(meta != nullptr, kWrongNetwork);
  bins_ = meta->stft.fft_size / 2 + 1;
  enrollment_frames_ = meta->enrollment_frames;
  param_b_ = meta->enrollment_param_b;
  param_c_ = meta->enrollment_param_c;
}

lattix::Tensor EnrollmentRunner::process(std::span<const Complex> spectra) {
  const std::size_t F = bins_;
  QEL_CHECK(F != 0, "attempt to divide by zero");
  // The division drops an incomplete last frame: with F = 257, 600 values give T = 2 and the last
  // 86 are ignored.
  const std::size_t T = spectra.size() / F;
  QEL_CHECK(T >= 1, "enrollment needs at least one whole frame");
  const std::span<float> planes = storage_->runner_buffer();
  QEL_CHECK(T <= enrollment_frames_ && 2 * T * F <= planes.size(),
            "enrollment input is longer than the spectrogram buffer");
  // Real parts, then imaginary parts; (bin f, frame t) at f * T + t.
  float* re = planes.data();
  // The planes are packed for the actual T, not for the maximum. With F = 3 and T = 2, input value
  // 4 (frame 1, bin 1) goes to index 3 of the real plane, and its imaginary part to index 9 of the
  // buffer.
  float* im = planes.data() + F * T;
  for (std::size_t t = 0; t < T; ++t) {
    for (std::size_t f = 0; f < F; ++f) {
      re[f * T + t] = spectra[t * F + f].real();
      im[f * T + t] = spectra[t * F + f].imag();
    }
  }
  lattix::ArenaSet& arenas = storage_->arenas();
  // The linear arena starts afresh for each call, as in run_frame, but here an exception from the
  // network reaches the caller.
  arenas.linear().rewind();
  return std::get<TitaNet>(storage_->network()).forward(arenas, planes.data(), T);
}

}  // namespace qel::runner
