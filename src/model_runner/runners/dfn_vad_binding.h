// The DFN-VAD network bound to a runner: built from the model's records, checked against the
// model's framing, its arenas measured and allocated, and one frame through it per call.
#pragma once

#include <memory>
#include <span>

#include "common/failure.h"
#include "model_runner/arena_plan.h"
#include "model_runner/model_interface.h"
#include "model_runner/model_storage.h"
#include "qelmodel/model.h"

namespace qel::runner {

// The runner storage of a DfnVad network, or why the model cannot be bound (ModelInvalid with
// a message).
Result<std::unique_ptr<ModelStorage>, PlanFailure> bind_dfn_vad(const model::Model& model);

// What one pass of the model's network needs of each arena (for tools).
Result<model::ArenaSizes, PlanFailure> measure_dfn_vad_arenas(const model::Model& model);

// One frame: shifts the spectrum into the window and returns the network's probability.
// Never throws.
VadOutput process_dfn_vad(ModelStorage& storage, std::span<const Complex> spectrum);

}  // namespace qel::runner
