// The FastEnhancer bound to the enhancement runner: built from the model's records, checked
// against the model's framing, its arenas measured and allocated, and one frame through it per
// call.
#pragma once

#include <memory>
#include <span>

#include "common/failure.h"
#include "model_runner/arena_plan.h"
#include "model_runner/model_interface.h"
#include "model_runner/model_storage.h"
#include "qelmodel/model.h"

namespace qel::runner {

// The runner storage of a FastEnhancer network, or why the model cannot be bound (ModelInvalid
// with a message).
Result<std::unique_ptr<ModelStorage>, PlanFailure> bind_fast_enhancer(const model::Model& model);

// What one pass of the model's network needs of each arena (for tools).
Result<model::ArenaSizes, PlanFailure> measure_fast_enhancer_arenas(const model::Model& model);

// One frame: shifts the spectrum into the window, runs the network and writes the enhanced frame
// back. Never throws; there is no speech probability.
EnhancementOutput process_fast_enhancer(ModelStorage& storage, std::span<Complex> spectrum);

}  // namespace qel::runner
