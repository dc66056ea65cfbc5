// The integration layer that drives the library, recorded once per process.
#pragma once

#include <cstdint>
#include <optional>

namespace qel::api {

inline constexpr std::uint32_t kMaxSdkWrapperId = 9;

// Records the id if it is a known wrapper (0 to 9) and none was recorded before.
// Returns whether this call stored it. Safe against concurrent callers: the first one wins.
bool record_sdk_wrapper_id(std::uint32_t id) noexcept;

// The recorded id, or nothing while no valid id has been set.
std::optional<std::uint32_t> sdk_wrapper_id() noexcept;

// The wrapper's text ("c", "cpp", "py", ...), or null for an unknown id.
const char* sdk_wrapper_text(std::uint32_t id) noexcept;

}  // namespace qel::api
