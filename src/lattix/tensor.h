// Tensors of f32 over borrowed, owned or arena storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "lattix/shape.h"

namespace qel::lattix {

class StackArena;
class HeapArena;

enum class StorageKind : std::uint8_t { Borrowed, Owned, StackTemporary, HeapAllocation };

// Who owns the elements and how they are released when the tensor is dropped.
class Storage {
 public:
  Storage() = default;
  static Storage borrowed() { return Storage(); }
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
  void release();
  StorageKind kind_ = StorageKind::Borrowed;
  float* owned_ = nullptr;
  void* arena_ = nullptr;
  std::uint32_t index_ = 0;
};

// Read-only tensor.
class Tensor {
 public:
  Tensor() = default;
  Tensor(Storage storage, const float* data, std::size_t len, const Shape& shape)
      : storage_(std::move(storage)), data_(data), len_(len), shape_(shape) {}
  // A view into memory the tensor does not own (model weights, arenas, other tensors).
  static Tensor borrowed(const float* data, std::size_t len, const Shape& shape) {
    return Tensor(Storage::borrowed(), data, len, shape);
  }
  // An owned standard-layout copy of any (possibly strided) tensor.
  Tensor copy_into_boxed() const;
  // A borrowed view of the same elements.
  Tensor view() const { return borrowed(data_, len_, shape_); }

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

// Writable tensor.
class TensorMut {
 public:
  TensorMut() = default;
  TensorMut(Storage storage, float* data, std::size_t len, const Shape& shape)
      : storage_(std::move(storage)), data_(data), len_(len), shape_(shape) {}
  static TensorMut borrowed(float* data, std::size_t len, const Shape& shape) {
    return TensorMut(Storage::borrowed(), data, len, shape);
  }
  // An owned, zero-filled, standard-layout tensor.
  static TensorMut boxed(std::span<const std::size_t> dims);

  float* data() { return data_; }
  const float* data() const { return data_; }
  std::size_t len() const { return len_; }
  const Shape& shape() const { return shape_; }
  Shape& shape_mut() { return shape_; }
  StorageKind storage_kind() const { return storage_.kind(); }
  Tensor view() const { return Tensor::borrowed(data_, len_, shape_); }

 private:
  Storage storage_;
  float* data_ = nullptr;
  std::size_t len_ = 0;
  Shape shape_;
};

}  // namespace qel::lattix
