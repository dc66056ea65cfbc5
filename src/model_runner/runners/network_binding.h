// What binding does for every network of the enhancement runners: build it from the model's
// records, measure one pass in reserved arenas, allocate that much (refusing a container that
// declares less) and move the network into its runner storage; and per frame, shift the
// spectrum into the window, run the network on it and write the enhanced frame back.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "common/failure.h"
#include "lattix/tensor.h"
#include "model_runner/arena_plan.h"
#include "model_runner/model_interface.h"
#include "model_runner/model_storage.h"
#include "qelmodel/model.h"

namespace qel::runner {

// The window of the last W spectra: per bin, real parts over the frames (oldest first), then
// the imaginary parts, as the networks read it ([1, 2, F, W]). Shifts every bin's row one frame
// older and puts the new spectrum last (W - 1 values moved per bin and component).
inline void shift_into_window(std::span<float> window, std::span<const Complex> spectrum,
                              std::size_t W) {
  const std::size_t F = spectrum.size();
  for (std::size_t f = 0; f < F; ++f) {
    float* re = window.data() + f * W;
    float* im = window.data() + (F + f) * W;
    std::memmove(re, re + 1, (W - 1) * sizeof(float));
    std::memmove(im, im + 1, (W - 1) * sizeof(float));
    re[W - 1] = spectrum[f].real();
    im[W - 1] = spectrum[f].imag();
  }
}

inline Err<PlanFailure> model_invalid(std::string message) {
  return Err<PlanFailure>{PlanFailure{FailureKind::ModelInvalid, std::move(message)}};
}

// make_pass(net) gives the measuring pass over the built network.
template <class Net, class MakePass>
Result<model::ArenaSizes, PlanFailure> measure_network(Result<Net, PlanFailure> built,
                                                       MakePass make_pass) {
  if (!built.ok()) return make_err(std::move(built.error()));
  return measure_arenas(make_pass(built.value()));
}

template <class Net, class MakePass>
Result<std::unique_ptr<ModelStorage>, PlanFailure> bind_network(const model::Model& model,
                                                                model::NetworkKind kind,
                                                                Result<Net, PlanFailure> built,
                                                                MakePass make_pass) {
  if (!built.ok()) return make_err(std::move(built.error()));
  Net net = std::move(built.value());
  auto planned = plan_arenas(model.arena_sizes(), make_pass(net));
  if (!planned.ok()) return make_err(std::move(planned.error()));
  net.reset();
  const std::size_t len = runner_buffer_length(model.metadata(), model.network());
  return ModelStorage::create(kind, NetworkObject(std::move(net)),
                              std::move(planned.value().arenas), len);
}

// One frame through a network of W taps: run(arenas, window [1, 2, F, W]) returns the enhanced
// frame ([2, F]: real parts, then imaginary) and the speech probability, if any. Never throws.
template <class Run>
EnhancementOutput process_window(ModelStorage& storage, std::span<Complex> spectrum, std::size_t F,
                                 std::size_t W, Run run) {
  const std::span<float> window = storage.runner_buffer();
  if (spectrum.size() != F || window.size() != 2 * F * W) return make_err(FailureKind::Internal);
  shift_into_window(window, spectrum, W);
  lattix::ArenaSet& arenas = storage.arenas();
  try {
    arenas.linear().rewind();
    const auto w = lattix::Tensor::borrowed(window.data(), window.size(),
                                            lattix::Shape::standard({1, 2, F, W}));
    auto [out, probability] = run(arenas, w);
    const float* y = out.data();
    for (std::size_t f = 0; f < F; ++f) spectrum[f] = Complex(y[f], y[F + f]);
    return probability;
  } catch (...) {
    // Arenas are planned at binding, so this is a broken invariant: the frame fails alone.
    return make_err(FailureKind::Internal);
  }
}

}  // namespace qel::runner
