// The shared, immutable loaded model: its bytes (the file read once into a buffer it owns, or a
// borrowed caller buffer) and the decoded Model whose tensors point into them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"
#include "qelmodel/error.h"
#include "qelmodel/model.h"

namespace qel::model {

class ModelStorage {
 public:
  // Reads the whole file once into an owned, 64-byte-aligned buffer (descriptor closed before
  // decoding) and decodes it there. Nothing refers to the file afterwards: it may be rewritten,
  // truncated or removed while the model is in use.
  static Result<std::shared_ptr<const ModelStorage>, Error> from_file(const std::string& path);
  // Decodes the caller's buffer in place (no copy); it must stay alive and unchanged.
  static Result<std::shared_ptr<const ModelStorage>, Error> from_buffer(const std::uint8_t* data,
                                                                        std::size_t length);
  ~ModelStorage();
  ModelStorage(const ModelStorage&) = delete;
  ModelStorage& operator=(const ModelStorage&) = delete;

  const Model& model() const { return model_; }
  const std::uint8_t* bytes() const { return bytes_; }
  std::size_t size() const { return size_; }
  // Whether the bytes are the storage's own copy of a file (false: a borrowed caller buffer).
  bool owns_bytes() const { return owned_.data != nullptr; }

 private:
  // Owns the bytes read from a file (null: none, the bytes are borrowed). Not zero-filled: every
  // byte is read over before use.
  struct OwnedBytes {
    std::uint8_t* data = nullptr;
    OwnedBytes() = default;
    explicit OwnedBytes(std::uint8_t* d) : data(d) {}
    OwnedBytes(OwnedBytes&& o) noexcept;
    OwnedBytes& operator=(OwnedBytes&&) = delete;
    ~OwnedBytes();
  };

  ModelStorage(OwnedBytes owned, const std::uint8_t* bytes, std::size_t size, Model model);

  // Declared first so that the model is dropped before its bytes are freed.
  OwnedBytes owned_;
  const std::uint8_t* bytes_;
  std::size_t size_;
  Model model_;
};

}  // namespace qel::model
