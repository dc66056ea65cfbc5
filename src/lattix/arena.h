// The runner's working memory: one zero-filled block laid out [linear | stack | heap] with the
// three arenas over it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/result.h"
#include "lattix/heap_arena.h"
#include "lattix/linear_arena.h"
#include "lattix/stack_arena.h"

namespace qel::lattix {

// Why the block could not be obtained.
enum class AllocError : std::uint8_t {
  TooManyElements,  // the size arithmetic overflows
  ZeroAlloc,
  InvalidAlign,
  OutOfMemory,  // the system allocator refused the block
};

const char* alloc_error_name(AllocError e);

class ArenaSet {
 public:
  // Region sizes in bytes. The block holds round64(linear) + round64(stack) + heap bytes (at
  // least 1).
  static Result<ArenaSet, AllocError> create(std::size_t linear_bytes, std::size_t stack_bytes,
                                             std::size_t heap_bytes);
  // The same layout over reserved address space: pages are zero and take memory only once
  // touched, so a measuring pass can run in regions far larger than it will use.
  static Result<ArenaSet, AllocError> reserve(std::size_t linear_bytes, std::size_t stack_bytes,
                                              std::size_t heap_bytes);
  // Total block size for the three regions, or the overflow error.
  static Result<std::size_t, AllocError> block_size_for(std::size_t linear_bytes,
                                                        std::size_t stack_bytes,
                                                        std::size_t heap_bytes);

  // Empty until assigned from create(); the arenas must not be used then.
  ArenaSet() = default;
  // Moving keeps the arenas where they are, so tensors taken from them stay valid.
  ArenaSet(ArenaSet&&) noexcept = default;
  ArenaSet& operator=(ArenaSet&&) noexcept = default;
  ArenaSet(const ArenaSet&) = delete;
  ArenaSet& operator=(const ArenaSet&) = delete;
  ~ArenaSet();

  bool valid() const { return state_ != nullptr; }
  LinearArena& linear();
  StackArena& stack();
  HeapArena& heap();
  const LinearArena& linear() const;
  const StackArena& stack() const;
  const HeapArena& heap() const;

  const std::byte* block() const;
  std::size_t block_size() const;
  // No stack temporary and no heap allocation is live (the linear arena never frees).
  bool all_released() const;

  // The bytes each region has needed so far: linear used, stack peak, heap peak end.
  struct Usage {
    std::size_t linear = 0;
    std::size_t stack = 0;
    std::size_t heap = 0;
  };
  Usage high_water() const;

 private:
  struct State;
  struct StateDeleter {
    void operator()(State* s) const;
  };
  explicit ArenaSet(std::unique_ptr<State, StateDeleter> s) : state_(std::move(s)) {}
  // The arenas over a block the set now owns (mapped: its reservation size, 0 when allocated).
  static Result<ArenaSet, AllocError> over_block(std::byte* block, std::size_t block_size,
                                                 std::size_t mapped, std::size_t linear_bytes,
                                                 std::size_t stack_bytes, std::size_t heap_bytes);
  const State& state() const;
  State& state();

  std::unique_ptr<State, StateDeleter> state_;
};

}  // namespace qel::lattix
