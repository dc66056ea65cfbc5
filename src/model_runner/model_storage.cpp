/*
 * Sizes and assembles the private working memory of a bound network. The buffer length is derived
 * from the model's framing and the network's configuration, and creation joins a buffer of that
 * length with the network object and an arena set, which is either allocated here or handed over
 * after planning. The finished storage is returned behind a unique_ptr as its sole owner.
 */
#include "model_runner/model_storage.h"

#include <string>

#include "common/failure.h"

namespace qel::runner {

namespace {

std::size_t checked_product(std::size_t a, std::size_t b, std::size_t c) {
  std::size_t ab = 0, abc = 0;
  // Both multiplications are checked, because a wrapped product would give a buffer shorter than
  // the frames written to it.
  QEL_CHECK(!__builtin_mul_overflow(a, b, &ab) && !__builtin_mul_overflow(ab, c, &abc),
            "runner buffer length overflows");
  return abc;
}

}  // namespace

std::size_t runner_buffer_length(const model::ModelMetadata& metadata,
                                 const model::ModelNetwork& network) {
  const std::size_t bins = metadata.stft().fft_size / 2 + 1;
  std::size_t len = 1;
  switch (network.kind()) {
    case model::NetworkKind::Dfn:
      // The result of get_if is dereferenced without a test, which relies on kind() matching the
      // stored network. The factor 2 makes room for real and imaginary parts: an fft_size of 512
      // gives 257 bins, and with a df_order of 5 that is 2 * 257 * 5 = 2570 floats.
      len = checked_product(2, bins, network.get_if<model::DfnNetwork>()->config.df_order);
      break;
    case model::NetworkKind::FastEnhancer:
      len = checked_product(2, bins,
                            network.get_if<model::FastEnhancerNetwork>()->config.filter_taps);
      break;
    case model::NetworkKind::DfnVad:
      len = checked_product(2, bins, network.get_if<model::DfnVadNetwork>()->config.window_frames);
      break;
    case model::NetworkKind::ObservabilityUnet:
    case model::NetworkKind::AudioInsightCrnn:
      // One float per bin is enough because the analyzer stores magnitudes. With metadata of
      // another type len stays 1 and no error is raised here.
      if (const auto* m = metadata.get_if<model::AnalysisMetadata>()) {
        len = checked_product(1, bins, m->analysis_frames);
      }
      break;
    case model::NetworkKind::TitaNet:
      if (const auto* m = metadata.get_if<model::EnrollmentMetadata>()) {
        len = checked_product(2, bins, m->enrollment_frames);
      }
      break;
    case model::NetworkKind::Identity:
      len = 1;
      break;
  }
  // A frame count or filter order of 0 makes the product 0, which is raised to 1 so that the
  // buffer is not empty.
  return len == 0 ? 1 : len;
}

ModelStorage::ModelStorage(model::NetworkKind kind, NetworkObject network, lattix::ArenaSet arenas,
                           std::size_t buffer_length)
    : kind_(kind),
      arenas_(std::move(arenas)),
      buffer_(buffer_length),
      network_(std::move(network)) {}

std::unique_ptr<ModelStorage> ModelStorage::create(model::NetworkKind kind, NetworkObject network,
                                                   const model::ArenaSizes& sizes,
                                                   std::size_t runner_buffer_length) {
  auto arenas = lattix::ArenaSet::create(sizes.linear_bytes, sizes.stack_bytes, sizes.heap_bytes);
  if (!arenas.ok()) {
    // Control must not continue past this call, because the return below takes the arenas out of
    // the result.
    fatal(std::string("runner storage block could not be allocated: ") +
          lattix::alloc_error_name(arenas.error()));
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<ModelStorage>(
      new ModelStorage(kind, std::move(network), std::move(arenas.value()),
                       runner_buffer_length == 0 ? 1 : runner_buffer_length));
}

std::unique_ptr<ModelStorage> ModelStorage::create(model::NetworkKind kind, NetworkObject network,
                                                   lattix::ArenaSet arenas,
                                                   std::size_t runner_buffer_length) {
  // These arenas come from the caller and are kept as they are, so the sizes proved by plan_arenas
  // stay in force.
  QEL_CHECK(arenas.valid(), "runner storage needs its arenas");
  return std::unique_ptr<ModelStorage>(
      new ModelStorage(kind, std::move(network), std::move(arenas),
                       runner_buffer_length == 0 ? 1 : runner_buffer_length));
}

}  // namespace qel::runner
