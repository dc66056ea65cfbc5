// Arena allocation and release must never reach the general allocator: they run on the audio
// thread. This binary counts calls to the global allocation functions while a flag is set.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>

#include "lattix/arena.h"
#include "lattix/tensor.h"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<int> g_allocations{0};

// All the replaced forms of operator new come through here. Calls are counted only while the flag
// is set, and an align of 0 means an ordinary request.
void* counted_alloc(std::size_t n, std::size_t align) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
  // malloc(0) may return null, which would be taken for exhaustion below, while operator new has
  // to return a usable pointer even for size zero.
  if (n == 0) n = 1;
  // The size is rounded up to a multiple of the alignment for aligned_alloc: 100 bytes at
  // alignment 64 become 128. Memory from either branch can go to free(), so the delete forms need
  // not tell them apart.
  void* p = align > alignof(std::max_align_t)
                ? std::aligned_alloc(align, (n + align - 1) / align * align)
                : std::malloc(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n, 0); }
void* operator new[](std::size_t n) { return counted_alloc(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) {
  return counted_alloc(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return counted_alloc(n, static_cast<std::size_t>(a));
}
// The nothrow forms report exhaustion as null, so the bad_alloc from counted_alloc must not leave
// them.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n, 0);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace qel::lattix {
namespace {

TEST(NoAllocation, ArenaTensorsTakeAndReleaseWithoutTheGeneralAllocator) {
  auto r = ArenaSet::create(1024, 4096, 4096);
  ASSERT_TRUE(r.ok());
  ArenaSet& arenas = r.value();
  // Counting starts once the arena set exists, so building it is not measured.
  g_allocations = 0;
  g_counting = true;
  for (int round = 0; round < 3; ++round) {
    arenas.linear().rewind();
    TensorMut zeros = TensorMut::linear_zeroed(arenas.linear(), {4, 8});
    // The optional lets this tensor be released before b, although it was taken first.
    std::optional<TensorMut> a(TensorMut::temporary_uninit(arenas.stack(), {2, 3, 4}));
    TensorMut b = TensorMut::temporary_uninit(arenas.stack(), {16});
    {
      TensorMut mid = TensorMut::heap_uninit(arenas.heap(), {100});
      Tensor out = TensorMut::heap_uninit(arenas.heap(), {1, 2, 8, 4});
      Tensor part = out.slice({{0, 1}, {1, 2}, {0, kToEnd}, {-2, kToEnd}});
    }
    a.reset();
    // The 16 elements divided by 4 give the inferred first dimension, 4.
    b.shape_mut().reshape_infer(-1, 4, 1, 1);
  }
  // Counting stops before the expectations, so allocations made by the test framework cannot add
  // to the result.
  g_counting = false;
  EXPECT_EQ(g_allocations.load(), 0);
  EXPECT_TRUE(arenas.all_released());
}

}  // namespace
}  // namespace qel::lattix
