// Where the tensor references of the container being decoded on this thread point into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qel::model {

// The calling thread's data region while a container section is decoded. Only one decode may
// use it per thread at a time; a second activation stops with a Fatal.
class TensorDecodeContext {
 public:
  // Activates the context for the lifetime of the scope and always deactivates it on exit,
  // including exits by exception.
  class Scope {
   public:
    explicit Scope(std::span<const std::uint8_t> data_region);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };

  static bool active();
  // The active data region; stops with a Fatal when no decode is active.
  static std::span<const std::uint8_t> data_region();
};

}  // namespace qel::model
