// The shared, immutable loaded model: its bytes (a read-only file map or a borrowed caller
// buffer) and the decoded Model whose tensors point into them.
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
  // Maps the file read-only (descriptor closed once mapped) and decodes it.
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
  bool is_mapped() const { return map_.length != 0; }

 private:
  // Owns a read-only file map (length 0: no map, the bytes are borrowed).
  struct FileMap {
    void* address = nullptr;
    std::size_t length = 0;
    FileMap() = default;
    FileMap(void* a, std::size_t n) : address(a), length(n) {}
    FileMap(FileMap&& o) noexcept;
    FileMap& operator=(FileMap&&) = delete;
    ~FileMap();
  };

  ModelStorage(FileMap map, const std::uint8_t* bytes, std::size_t size, Model model);

  // Declared first so that the model is dropped before its bytes are unmapped.
  FileMap map_;
  const std::uint8_t* bytes_;
  std::size_t size_;
  Model model_;
};

}  // namespace qel::model
