/*
 * Lays a linear, a stack and a heap arena end to end in one block owned by an ArenaSet. The size
 * is computed first with overflow checks; then `create` takes zeroed memory from the allocator, or
 * `reserve` maps address space. Both finish in `over_block`, which builds the state and notes how
 * the block must be released. Accessors reach the arenas through a checked `state()`, and the
 * usage queries read figures back from them.
 */
#include "lattix/arena.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/failure.h"
#include "lattix/arena_align.h"

namespace qel::lattix {
namespace {

// Largest block the system allocator is asked for, as for any object in the address space.
constexpr std::size_t kMaxBlock =
    (static_cast<std::size_t>(PTRDIFF_MAX) / kArenaAlign) * kArenaAlign;

// Rounds up to a multiple of kArenaAlign: 0 stays 0, 1 becomes kArenaAlign, and kArenaAlign + 1
// becomes twice that. Testing the limit first keeps the addition from wrapping, and as the limit
// is itself a multiple, the result cannot pass it.
bool round_up64(std::size_t x, std::size_t& out) {
  if (x > kMaxBlock) return false;
  out = (x + (kArenaAlign - 1)) / kArenaAlign * kArenaAlign;
  return true;
}

}  // namespace

const char* alloc_error_name(AllocError e) {
  switch (e) {
    case AllocError::TooManyElements:
      return "TooManyElements";
    case AllocError::ZeroAlloc:
      return "ZeroAlloc";
    case AllocError::InvalidAlign:
      return "InvalidAlign";
    case AllocError::OutOfMemory:
      return "OutOfMemory";
  }
  return "Unknown";
}

struct ArenaSet::State {
  std::byte* block = nullptr;
  std::size_t block_size = 0;
  std::size_t mapped = 0;  // non-zero: the block is a reservation of this many bytes
  LinearArena linear;
  StackArena stack;
  HeapArena heap;

  // Arenas start at rounded offsets but are given the unrounded sizes, so padding is not handed
  // out. With an alignment of 64, requests of 100, 10 and 50 bytes start at 0, 128 and 192 in a
  // block of 242.
  State(std::byte* b, std::size_t size, std::size_t linear_bytes, std::size_t linear_region,
        std::size_t stack_bytes, std::size_t stack_region, std::size_t heap_bytes)
      : block(b),
        block_size(size),
        linear(b, linear_bytes),
        stack(b + linear_region, stack_bytes),
        heap(b + linear_region + stack_region, heap_bytes) {}
};

// Allocated and mapped blocks need different release calls, and `mapped` tells them apart. The
// state goes last because the block's address is read from it.
void ArenaSet::StateDeleter::operator()(State* s) const {
  if (s->mapped != 0) {
    munmap(s->block, s->mapped);
  } else {
    std::free(s->block);
  }
  delete s;
}

// The heap size is left unrounded because no region follows it.
Result<std::size_t, AllocError> ArenaSet::block_size_for(std::size_t linear_bytes,
                                                         std::size_t stack_bytes,
                                                         std::size_t heap_bytes) {
  std::size_t linear_region = 0;
  std::size_t stack_region = 0;
  std::size_t total = 0;
  if (!round_up64(linear_bytes, linear_region) || !round_up64(stack_bytes, stack_region) ||
      __builtin_add_overflow(linear_region, stack_region, &total) ||
      __builtin_add_overflow(total, heap_bytes, &total) || total > kMaxBlock) {
    return make_err(AllocError::TooManyElements);
  }
  // All-zero sizes give one byte, so neither `aligned_alloc` nor `mmap` is asked for nothing.
  return total == 0 ? std::size_t{1} : total;
}

Result<ArenaSet, AllocError> ArenaSet::create(std::size_t linear_bytes, std::size_t stack_bytes,
                                              std::size_t heap_bytes) {
  auto size = block_size_for(linear_bytes, stack_bytes, heap_bytes);
  if (!size) return make_err(size.error());
  const std::size_t block_size = *size;
  if (block_size == 0) return make_err(AllocError::ZeroAlloc);
  std::size_t alloc_size = 0;
  // Rounded because `aligned_alloc` may require a multiple of the alignment. The state still
  // records the unrounded `block_size`.
  if (!round_up64(block_size, alloc_size)) return make_err(AllocError::TooManyElements);
  void* raw = std::aligned_alloc(kArenaAlign, alloc_size);
  if (raw == nullptr) return make_err(AllocError::OutOfMemory);
  if (reinterpret_cast<std::uintptr_t>(raw) % kArenaAlign != 0) {
    std::free(raw);
    return make_err(AllocError::InvalidAlign);
  }
  // `reserve` has no such step, as anonymous mappings start out zeroed.
  std::memset(raw, 0, alloc_size);
  return over_block(static_cast<std::byte*>(raw), block_size, 0, linear_bytes, stack_bytes,
                    heap_bytes);
}

// Takes over the block even when it fails: every path either stores it in the state or releases
// it, so callers must not free it. `mapped` is 0 for allocator memory and the mapping's length
// otherwise.
Result<ArenaSet, AllocError> ArenaSet::over_block(std::byte* block, std::size_t block_size,
                                                  std::size_t mapped, std::size_t linear_bytes,
                                                  std::size_t stack_bytes, std::size_t heap_bytes) {
  // These offsets must match those in `block_size_for`, which has already accepted the same sizes.
  const std::size_t linear_region = static_cast<std::size_t>(round64(linear_bytes));
  const std::size_t stack_region = static_cast<std::size_t>(round64(stack_bytes));
  // Without `nothrow`, a failed allocation would throw past the release below and leak the block.
  State* state = new (std::nothrow)
      State(block, block_size, linear_bytes, linear_region, stack_bytes, stack_region, heap_bytes);
  if (state == nullptr) {
    if (mapped != 0) {
      munmap(block, mapped);
    } else {
      std::free(block);
    }
    return make_err(AllocError::OutOfMemory);
  }
  state->mapped = mapped;
  return ArenaSet(std::unique_ptr<State, StateDeleter>(state));
}

Result<ArenaSet, AllocError> ArenaSet::reserve(std::size_t linear_bytes, std::size_t stack_bytes,
                                               std::size_t heap_bytes) {
  auto size = block_size_for(linear_bytes, stack_bytes, heap_bytes);
  if (!size) return make_err(size.error());
  const std::size_t block_size = *size;
  // MAP_NORESERVE sets no swap space aside, and pages take up memory only once touched, so a large
  // request costs mostly address space. The address is page-aligned.
  void* raw = mmap(nullptr, block_size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (raw == MAP_FAILED) return make_err(AllocError::OutOfMemory);
  return over_block(static_cast<std::byte*>(raw), block_size, block_size, linear_bytes, stack_bytes,
                    heap_bytes);
}

ArenaSet::Usage ArenaSet::high_water() const {
  const State& s = state();
  // The linear figure is the current use, while the stack and heap figures are peaks.
  return Usage{s.linear.used(), s.stack.peak(), s.heap.peak_end()};
}

ArenaSet::~ArenaSet() = default;

const ArenaSet::State& ArenaSet::state() const {
  // The accessors below come through here, so a set without a state meets this check and not a
  // null dereference.
  QEL_CHECK(state_ != nullptr, "ArenaSet used before creation");
  return *state_;
}
ArenaSet::State& ArenaSet::state() {
  QEL_CHECK(state_ != nullptr, "ArenaSet used before creation");
  return *state_;
}

LinearArena& ArenaSet::linear() { return state().linear; }
StackArena& ArenaSet::stack() { return state().stack; }
HeapArena& ArenaSet::heap() { return state().heap; }
const LinearArena& ArenaSet::linear() const { return state().linear; }
const StackArena& ArenaSet::stack() const { return state().stack; }
const HeapArena& ArenaSet::heap() const { return state().heap; }
const std::byte* ArenaSet::block() const { return state().block; }
std::size_t ArenaSet::block_size() const { return state().block_size; }

bool ArenaSet::all_released() const {
  const State& s = state();
  // A single free segment with no successor means the heap is back in one piece. The linear arena
  // is not consulted, so bytes used there do not make the answer false.
  const HeapArena::Segment& first = s.heap.segment(s.heap.first_segment());
  // Zero-byte allocations use no bytes but still hold a record, so check the segment list too.
  return s.stack.slot_count() == 0 && s.stack.used() == 0 && first.free && !first.has_next &&
         s.heap.used() == 0;
}

}  // namespace qel::lattix
