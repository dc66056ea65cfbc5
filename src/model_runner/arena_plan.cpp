#include "model_runner/arena_plan.h"

#include <algorithm>

namespace qel::runner {

namespace {

// Address space reserved per region for the measuring pass; untouched pages cost nothing.
constexpr std::size_t kReservedRegion = std::size_t{1} << 30;
constexpr std::size_t kAlign = 64;

// Rounds up to whole 64-byte units: 65 becomes 128, 64 stays 64 and 0 stays 0.
std::size_t round64(std::size_t x) { return (x + kAlign - 1) / kAlign * kAlign; }

Err<PlanFailure> failure(std::string message) {
  return Err<PlanFailure>{PlanFailure{FailureKind::ModelInvalid, std::move(message)}};
}

// Runs the pass; a broken invariant inside it (arena exhausted, bad shape) becomes a message.
bool run(const ArenaPass& pass, lattix::ArenaSet& arenas, std::string& message) {
  try {
    // The pass must begin with an empty linear arena, as AnalyzerRunner::process does, or the
    // measured peak would not match a real call.
    arenas.linear().rewind();
    pass(arenas);
    return true;
  } catch (const Fatal& e) {
    message = e.what();
    return false;
  }
}

// The high water of one pass in regions far larger than it needs.
Result<model::ArenaSizes, PlanFailure> measure_loose(const ArenaPass& pass) {
  auto reserved = lattix::ArenaSet::reserve(kReservedRegion, kReservedRegion, kReservedRegion);
  if (!reserved.ok()) {
    return Err<PlanFailure>{PlanFailure{FailureKind::Internal, "arena reservation failed"}};
  }
  std::string message;
  if (!run(pass, reserved.value(), message)) {
    return failure("the network could not run: " + message);
  }
  const lattix::ArenaSet::Usage u = reserved.value().high_water();
  return model::ArenaSizes{round64(u.linear), round64(u.stack), round64(u.heap)};
}

}  // namespace

Result<model::ArenaSizes, PlanFailure> measure_arenas(const ArenaPass& pass) {
  auto measured = measure_loose(pass);
  if (!measured.ok()) return measured;
  model::ArenaSizes need = measured.value();
  // Best fit lays a heap of exactly the high water out differently and may not fit in it:
  // report the smallest heap, in eighths of the high water above it, in which a pass does.
  const std::size_t step = round64(std::max<std::size_t>(need.heap_bytes / 8, kAlign));
  std::string message;
  for (std::size_t heap = need.heap_bytes; heap <= 8 * std::max(need.heap_bytes, kAlign);
       heap += step) {
    auto real = lattix::ArenaSet::create(need.linear_bytes, need.stack_bytes, heap);
    if (!real.ok())
      return Err<PlanFailure>{PlanFailure{FailureKind::Internal, "arena allocation failed"}};
    if (run(pass, real.value(), message)) {
      need.heap_bytes = heap;
      return need;
    }
  }
  return failure("the network fits no heap of up to 8 times its high water: " + message);
}

Result<PlannedArenas, PlanFailure> plan_arenas(const model::ArenaSizes& declared,
                                               const ArenaPass& pass) {
  // The loose high water, not the fitted heap: a declared heap between the two may still fit,
  // as the loop below finds out.
  auto measured = measure_loose(pass);
  if (!measured.ok()) return make_err(std::move(measured.error()));
  const model::ArenaSizes need = measured.value();
  const struct {
    const char* name;
    std::size_t declared, needed;
  } regions[] = {{"linear", declared.linear_bytes, need.linear_bytes},
                 {"stack", declared.stack_bytes, need.stack_bytes},
                 {"heap", declared.heap_bytes, need.heap_bytes}};
  for (const auto& r : regions) {
    if (r.declared < r.needed) {
      return failure(std::string("the ") + r.name + " arena is declared with " +
                     std::to_string(r.declared) + " bytes, but the network needs " +
                     std::to_string(r.needed) + " bytes");
    }
  }
  // Best fit can lay a tighter heap out differently; grow it (never past the declared size)
  // until the real pass fits too.
  std::size_t heap = need.heap_bytes;
  std::string message;
  while (true) {
    auto real = lattix::ArenaSet::create(need.linear_bytes, need.stack_bytes, heap);
    if (!real.ok())
      return Err<PlanFailure>{PlanFailure{FailureKind::Internal, "arena allocation failed"}};
    if (run(pass, real.value(), message)) {
      real.value().linear().rewind();
      return PlannedArenas{std::move(real.value()),
                           model::ArenaSizes{need.linear_bytes, need.stack_bytes, heap}};
    }
    if (heap >= declared.heap_bytes || heap >= 8 * std::max(need.heap_bytes, kAlign)) break;
    heap = std::min(declared.heap_bytes, std::max<std::size_t>(2 * heap, kAlign));
  }
  return failure("the network does not fit its declared arenas: " + message);
}

}  // namespace qel::runner
