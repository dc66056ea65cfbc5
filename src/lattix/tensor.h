// Tensors of f32 over borrowed, owned or arena storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>

#include "lattix/heap_arena.h"
#include "lattix/linear_arena.h"
#include "lattix/shape.h"
#include "lattix/stack_arena.h"

namespace qel::lattix {

enum class StorageKind : std::uint8_t { Borrowed, Owned, StackTemporary, HeapAllocation };

// Who owns the elements and how they are released when the tensor is dropped.
class Storage {
 public:
  Storage() = default;
  static Storage borrowed() { return Storage(); }
  // Takes a buffer from std::aligned_alloc / std::malloc (or nullptr); freed on drop.
  static Storage owned(float* buffer);
  static Storage stack_temporary(StackArena* arena, std::uint32_t slot);
  static Storage heap_allocation(HeapArena* arena, std::uint32_t record);
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  Storage(Storage&& o) noexcept;
  Storage& operator=(Storage&& o) noexcept;
  ~Storage();

  StorageKind kind() const { return kind_; }

 private:
  void release() noexcept;
  StorageKind kind_ = StorageKind::Borrowed;
  float* owned_ = nullptr;
  void* arena_ = nullptr;
  std::uint32_t index_ = 0;
};

class TensorMut;

// Read-only tensor. Move-only: dropping it releases its storage.
class Tensor {
 public:
  Tensor() = default;
  Tensor(Storage storage, const float* data, std::size_t len, const Shape& shape)
      : storage_(std::move(storage)), data_(data), len_(len), shape_(shape) {}
  // Takes over a writable tensor and its storage.
  Tensor(TensorMut&& t) noexcept;  // NOLINT(google-explicit-constructor)
  // A view into memory the tensor does not own (model weights, arenas, other tensors).
  static Tensor borrowed(const float* data, std::size_t len, const Shape& shape) {
    return Tensor(Storage::borrowed(), data, len, shape);
  }
  // An owned standard-layout copy of any (possibly strided) tensor, in logical element order.
  Tensor copy_into_boxed() const;
  // A borrowed view of the same elements.
  Tensor view() const { return borrowed(data_, len_, shape_); }
  // A borrowed view of one range per active dimension (see calculate_view_info).
  Tensor slice(std::span<const Range> ranges) const;
  Tensor slice(std::initializer_list<Range> ranges) const {
    return slice(std::span<const Range>(ranges.begin(), ranges.size()));
  }

  const float* data() const { return data_; }
  std::size_t len() const { return len_; }
  const Shape& shape() const { return shape_; }
  Shape& shape_mut() { return shape_; }
  StorageKind storage_kind() const { return storage_.kind(); }

 private:
  Storage storage_;
  const float* data_ = nullptr;
  std::size_t len_ = 0;
  Shape shape_;
};

// Writable tensor. Move-only: dropping it releases its storage.
class TensorMut {
 public:
  TensorMut() = default;
  TensorMut(Storage storage, float* data, std::size_t len, const Shape& shape)
      : storage_(std::move(storage)), data_(data), len_(len), shape_(shape) {}
  static TensorMut borrowed(float* data, std::size_t len, const Shape& shape) {
    return TensorMut(Storage::borrowed(), data, len, shape);
  }

  // An owned, zero-filled, standard-layout tensor (general allocator: not for the audio path).
  static TensorMut boxed(std::span<const std::size_t> dims);
  static TensorMut boxed(std::initializer_list<std::size_t> dims) { return boxed(span_of(dims)); }
  // A standard-layout stack temporary with undefined contents; released on drop.
  static TensorMut temporary_uninit(StackArena& arena, std::span<const std::size_t> dims);
  static TensorMut temporary_uninit(StackArena& arena, std::initializer_list<std::size_t> dims) {
    return temporary_uninit(arena, span_of(dims));
  }
  // A standard-layout heap-arena tensor with undefined contents; released on drop.
  static TensorMut heap_uninit(HeapArena& arena, std::span<const std::size_t> dims);
  static TensorMut heap_uninit(HeapArena& arena, std::initializer_list<std::size_t> dims) {
    return heap_uninit(arena, span_of(dims));
  }
  // Wraps an allocation from HeapArena::create_allocation; shape must fit in its elements.
  static TensorMut from_heap_allocation(HeapArena& arena, const HeapArena::Allocation& a,
                                        const Shape& shape);
  // A zero-filled standard-layout view into the linear arena (borrowed: nothing on drop).
  static TensorMut linear_zeroed(LinearArena& arena, std::span<const std::size_t> dims);
  static TensorMut linear_zeroed(LinearArena& arena, std::initializer_list<std::size_t> dims) {
    return linear_zeroed(arena, span_of(dims));
  }

  // An owned standard-layout copy, in logical element order.
  TensorMut copy_into_boxed() const;
  Tensor view() const { return Tensor::borrowed(data_, len_, shape_); }
  TensorMut view_mut() { return borrowed(data_, len_, shape_); }
  Tensor slice(std::span<const Range> ranges) const { return view().slice(ranges); }
  Tensor slice(std::initializer_list<Range> ranges) const { return view().slice(ranges); }
  TensorMut slice_mut(std::span<const Range> ranges);
  TensorMut slice_mut(std::initializer_list<Range> ranges) {
    return slice_mut(std::span<const Range>(ranges.begin(), ranges.size()));
  }

  float* data() { return data_; }
  const float* data() const { return data_; }
  std::size_t len() const { return len_; }
  const Shape& shape() const { return shape_; }
  Shape& shape_mut() { return shape_; }
  StorageKind storage_kind() const { return storage_.kind(); }

 private:
  friend class Tensor;
  static std::span<const std::size_t> span_of(std::initializer_list<std::size_t> dims) {
    return {dims.begin(), dims.size()};
  }

  Storage storage_;
  float* data_ = nullptr;
  std::size_t len_ = 0;
  Shape shape_;
};

// Writes the elements a shape addresses from src into dst in row-major order of its dims.
void gather_logical(const float* src, const Shape& s, float* dst);

}  // namespace qel::lattix
