/*
 * Builds tensors over general, stack, heap and linear arena memory, slices them and copies strided
 * elements into contiguous buffers. Each tensor carries a Storage whose kind decides how the
 * memory goes back when it is destroyed; borrowed storage gives nothing back. Moving a Storage
 * leaves the source borrowed, so one buffer or slot has one releaser. New buffers are sized from a
 * standard shape, while views must end within their parent's length.
 */
#include "lattix/tensor.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/failure.h"
#include "lattix/arena_align.h"

namespace qel::lattix {
namespace {

constexpr const char* kShapeExceedsData = "Tensor shape exceeds its data";

// Zero-filled, 64-byte-aligned buffer of n floats from the general allocator (nullptr for 0).
float* allocate_owned(std::size_t n) {
  if (n == 0) return nullptr;
  std::size_t bytes = 0;
  // Leaving kArenaAlign bytes below the limit keeps the rounding up that follows from wrapping.
  if (__builtin_mul_overflow(n, sizeof(float), &bytes) ||
      bytes > static_cast<std::size_t>(PTRDIFF_MAX) - kArenaAlign) {
    throw std::bad_alloc();
  }
  // aligned_alloc expects a size that is a multiple of the alignment: at 64 bytes, 17 floats take
  // 68 bytes and are rounded up to 128.
  bytes = (bytes + kArenaAlign - 1) / kArenaAlign * kArenaAlign;
  void* p = std::aligned_alloc(kArenaAlign, bytes);
  if (p == nullptr) throw std::bad_alloc();
  std::memset(p, 0, bytes);
  return static_cast<float*>(p);
}

// Copies the logical elements of a strided tensor into dst in row-major order.
void copy_logical(const float* src, std::size_t len, const Shape& s, float* dst) {
  // Leaves before any memcpy, because an empty buffer is a null pointer and memcpy must not be
  // given one.
  if (s.numel() == 0) return;
  QEL_CHECK(s.span_len() <= len, kShapeExceedsData);
  gather_logical(src, s, dst);
}

}  // namespace

// Does no bounds check of its own: src must cover span_len elements and dst must hold numel floats
// without overlapping src.
void gather_logical(const float* src, const Shape& s, float* dst) {
  if (s.is_standard_layout()) {
    std::memcpy(dst, src, s.numel() * sizeof(float));
    return;
  }
  const auto& d = s.dims;
  const auto& st = s.strides;
  // Inactive leading dims hold 1, so their loops run once and one loop nest serves every ndim.
  for (std::size_t i0 = 0; i0 < d[0]; ++i0) {
    for (std::size_t i1 = 0; i1 < d[1]; ++i1) {
      for (std::size_t i2 = 0; i2 < d[2]; ++i2) {
        const float* row = src + i0 * st[0] + i1 * st[1] + i2 * st[2];
        // Contiguous rows are copied whole even if gaps lie between them: dims {2, 3} with strides
        // {10, 1} take three floats from offset 0 and three from offset 10.
        if (st[3] == 1) {
          std::memcpy(dst, row, d[3] * sizeof(float));
          dst += d[3];
        } else {
          for (std::size_t i3 = 0; i3 < d[3]; ++i3) *dst++ = row[i3 * st[3]];
        }
      }
    }
  }
}

Storage Storage::owned(float* buffer) {
  Storage s;
  s.kind_ = StorageKind::Owned;
  s.owned_ = buffer;
  return s;
}

Storage Storage::stack_temporary(StackArena* arena, std::uint32_t slot) {
  Storage s;
  s.kind_ = StorageKind::StackTemporary;
  s.arena_ = arena;
  s.index_ = slot;
  return s;
}

Storage Storage::heap_allocation(HeapArena* arena, std::uint32_t record) {
  Storage s;
  s.kind_ = StorageKind::HeapAllocation;
  s.arena_ = arena;
  s.index_ = record;
  return s;
}

Storage::Storage(Storage&& o) noexcept
    : kind_(std::exchange(o.kind_, StorageKind::Borrowed)),
      owned_(std::exchange(o.owned_, nullptr)),
      arena_(std::exchange(o.arena_, nullptr)),
      index_(std::exchange(o.index_, 0)) {}

Storage& Storage::operator=(Storage&& o) noexcept {
  // Without this test a self-move would release the very resource it is meant to keep.
  if (this != &o) {
    release();
    kind_ = std::exchange(o.kind_, StorageKind::Borrowed);
    owned_ = std::exchange(o.owned_, nullptr);
    arena_ = std::exchange(o.arena_, nullptr);
    index_ = std::exchange(o.index_, 0);
  }
  return *this;
}

Storage::~Storage() { release(); }

void Storage::release() noexcept {
  // A release the arena refuses (re-entrant use while its flag is held) leaves the slot live, so
  // the arena reports it as not released instead of terminating from a destructor.
  try {
    // arena_ does not carry its arena's type, so each factory must pair the pointer with the kind
    // that the cast here relies on.
    switch (kind_) {
      case StorageKind::Borrowed:
        break;
      case StorageKind::Owned:
        std::free(owned_);
        break;
      case StorageKind::StackTemporary:
        static_cast<StackArena*>(arena_)->release(index_);
        break;
      case StorageKind::HeapAllocation:
        static_cast<HeapArena*>(arena_)->release(static_cast<std::uint8_t>(index_));
        break;
    }
  } catch (const Fatal&) {
  }
  // Also reached after a refused release, so a second call does nothing.
  kind_ = StorageKind::Borrowed;
  owned_ = nullptr;
  arena_ = nullptr;
  index_ = 0;
}

// Takes over the storage and empties the source's data and length, but the source keeps its shape;
// do not read elements through it afterwards.
Tensor::Tensor(TensorMut&& t) noexcept
    : storage_(std::move(t.storage_)),
      data_(std::exchange(t.data_, nullptr)),
      len_(std::exchange(t.len_, 0)),
      shape_(t.shape_) {}

Tensor Tensor::copy_into_boxed() const {
  const Shape out = Shape::standard(shape_.with_dim());
  const std::size_t n = out.numel();
  float* buf = allocate_owned(n);
  // Takes ownership before the copy, so that the buffer is freed if copy_logical refuses the
  // shape.
  Storage storage = Storage::owned(buf);
  copy_logical(data_, len_, shape_, buf);
  return Tensor(std::move(storage), buf, n, out);
}

Tensor Tensor::slice(std::span<const Range> ranges) const {
  const ViewInfo info = calculate_view_info(ranges, shape_);
  QEL_CHECK(info.end_offset <= len_, kShapeExceedsData);
  // The view's length is only what it reaches: offset 10 and end 18 give 8 elements, so a slice of
  // the slice is checked against those 8. The view owns nothing and must not outlive the parent's
  // memory.
  return borrowed(data_ + info.offset, info.end_offset - info.offset, info.shape);
}

TensorMut TensorMut::boxed(std::span<const std::size_t> dims) {
  const Shape shape = Shape::standard(dims);
  const std::size_t n = shape.numel();
  float* buf = allocate_owned(n);
  return TensorMut(Storage::owned(buf), buf, n, shape);
}

TensorMut TensorMut::copy_into_boxed() const {
  const Shape out = Shape::standard(shape_.with_dim());
  const std::size_t n = out.numel();
  float* buf = allocate_owned(n);
  Storage storage = Storage::owned(buf);
  copy_logical(data_, len_, shape_, buf);
  return TensorMut(std::move(storage), buf, n, out);
}

TensorMut TensorMut::temporary_uninit(StackArena& arena, std::span<const std::size_t> dims) {
  const Shape shape = Shape::standard(dims);
  const std::size_t n = shape.numel();
  const StackArena::Allocation a = arena.allocate(n);
  // The storage keeps the arena's address for its release, so the arena must outlive the tensor
  // and stay where it is.
  return TensorMut(Storage::stack_temporary(&arena, a.slot), a.data, n, shape);
}

TensorMut TensorMut::heap_uninit(HeapArena& arena, std::span<const std::size_t> dims) {
  const Shape shape = Shape::standard(dims);
  const HeapArena::Allocation a = arena.create_allocation(shape.numel());
  return TensorMut(Storage::heap_allocation(&arena, a.record), a.data, a.len, shape);
}

TensorMut TensorMut::from_heap_allocation(HeapArena& arena, const HeapArena::Allocation& a,
                                          const Shape& shape) {
  // Owns the record before the check, so a shape that is refused still gives the allocation back.
  // The check uses span_len, which lets strided shapes in.
  Storage storage = Storage::heap_allocation(&arena, a.record);
  QEL_CHECK(shape.span_len() <= a.len, kShapeExceedsData);
  return TensorMut(std::move(storage), a.data, a.len, shape);
}

TensorMut TensorMut::linear_zeroed(LinearArena& arena, std::span<const std::size_t> dims) {
  const Shape shape = Shape::standard(dims);
  const std::size_t n = shape.numel();
  // The tensor only borrows the run: destroying it returns nothing to the linear arena.
  return borrowed(arena.allocate_zeroed(n), n, shape);
}

TensorMut TensorMut::slice_mut(std::span<const Range> ranges) {
  const ViewInfo info = calculate_view_info(ranges, shape_);
  QEL_CHECK(info.end_offset <= len_, kShapeExceedsData);
  // Writes go straight to the parent's elements, and nothing here stops two slices from
  // overlapping.
  return borrowed(data_ + info.offset, info.end_offset - info.offset, info.shape);
}

}  // namespace qel::lattix
