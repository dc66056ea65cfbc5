// Sizing a runner's arenas by measurement: the network's allocation sequence depends only on its
// configuration, so one pass in reserved address space tells exactly what it needs. The engine
// allocates that much (never what a container merely declares) and refuses a container whose
// declared sizes are smaller, so nothing can run out of arena in the middle of a stream.
#pragma once

#include <functional>
#include <string>

#include "common/failure.h"
#include "lattix/arena.h"
#include "qelmodel/model.h"

namespace qel::runner {

struct PlannedArenas {
  lattix::ArenaSet arenas;   // sized to what the network needs, zero-filled and pre-faulted
  model::ArenaSizes needed;  // what one pass of the network takes
};

struct PlanFailure {
  FailureKind kind = FailureKind::ModelInvalid;
  std::string message;
};

// One forward pass of the bound network over arenas (it may be called more than once, and the
// caller resets the network's state afterwards).
using ArenaPass = std::function<void(lattix::ArenaSet&)>;

Result<model::ArenaSizes, PlanFailure> measure_arenas(const ArenaPass& pass);
Result<PlannedArenas, PlanFailure> plan_arenas(const model::ArenaSizes& declared,
                                               const ArenaPass& pass);

}  // namespace qel::runner
