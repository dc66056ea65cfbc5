// What every network binding shares: its records checked against the model's framing, and the
// runner storage over arenas measured for the network.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "common/failure.h"
#include "model_runner/arena_plan.h"
#include "model_runner/model_storage.h"
#include "qelmodel/model.h"

namespace qel::runner {

Err<PlanFailure> invalid_model(std::string message);

// The pipeline frames audio and reports the delay from the metadata alone, so the network's fft
// and hop sizes and the frames it looks ahead (named for the message) must be the model's.
Status<PlanFailure> check_framing(const model::Model& model, std::size_t fft_size,
                                  std::size_t hop_size, std::size_t lookahead,
                                  const char* lookahead_name);

// The network of record type Record (of the model) built as Net, after its framing is checked;
// `lookahead` is the configuration field of the frames the network looks ahead. A network without
// a hop size of its own runs at the model's hop.
template <class Net, class Record, class Config>
Result<Net, PlanFailure> build_network(const model::Model& model, const char* network_name,
                                       std::size_t Config::*lookahead, const char* lookahead_name) {
  const Record* record = model.network().get_if<Record>();
  if (record == nullptr) return invalid_model(std::string("not a ") + network_name + " network");
  const Config& c = record->config;
  std::size_t hop_size = model.metadata().stft().hop_size;
  if constexpr (requires { c.hop_size; }) hop_size = c.hop_size;
  if (auto framed = check_framing(model, c.fft_size, hop_size, c.*lookahead, lookahead_name);
      !framed.ok()) {
    return make_err(std::move(framed.error()));
  }
  auto net = Net::create(c, record->params);
  if (!net.ok()) return invalid_model(net.error().message);
  return std::move(net.value());
}

// Sizes the arenas by `zero_pass` over the network, resets the network and moves it into its
// runner storage.
template <class Net>
Result<std::unique_ptr<ModelStorage>, PlanFailure> store_network(const model::Model& model,
                                                                 model::NetworkKind kind, Net net,
                                                                 ArenaPass (*zero_pass)(Net&)) {
  auto planned = plan_arenas(model.arena_sizes(), zero_pass(net));
  if (!planned.ok()) return make_err(std::move(planned.error()));
  net.reset();
  return ModelStorage::create(kind, NetworkObject(std::move(net)),
                              std::move(planned.value().arenas),
                              runner_buffer_length(model.metadata(), model.network()));
}

// One frame through a bound network: the call's arena allocations start from empty ones, and a
// broken invariant inside (arenas are planned at binding, so it cannot be a model fault) fails
// the frame alone instead of unwinding into the audio path.
template <class T, class Frame>
EngineResult<T> run_frame(lattix::ArenaSet& arenas, Frame&& frame) {
  try {
    arenas.linear().rewind();
    return frame(arenas);
  } catch (...) {
    return make_err(FailureKind::Internal);
  }
}

}  // namespace qel::runner
