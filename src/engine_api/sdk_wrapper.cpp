/*
 * Keeps one wrapper id for the whole process in an atomic that starts at a sentinel and changes at
 * most once. The first valid id replaces the sentinel, later attempts leave it alone, and the
 * getter turns the sentinel into an empty optional. Text lookup is separate and works for a known
 * id whether or not one was recorded.
 */
#include "engine_api/sdk_wrapper.h"

#include <atomic>

namespace qel::api {
namespace {

// Lies above kMaxSdkWrapperId, so the range check in record_sdk_wrapper_id keeps it from being
// stored as an id.
constexpr std::uint32_t kUnset = UINT32_MAX;
std::atomic<std::uint32_t> g_wrapper_id{kUnset};

// Indexed directly by id. Raising kMaxSdkWrapperId without adding a text still compiles and leaves
// a null entry at the end.
constexpr const char* kWrapperTexts[kMaxSdkWrapperId + 1] = {"c",
                                                             "cpp",
                                                             "rs",
                                                             "py",
                                                             "node",
                                                             "wasm",
                                                             "pipecat",
                                                             "livekit",
                                                             "qel-livekit-py",
                                                             "qel-livekit-node"};

}  // namespace

bool record_sdk_wrapper_id(std::uint32_t id) noexcept {
  if (id > kMaxSdkWrapperId) return false;
  std::uint32_t expected = kUnset;
  // Swaps only while the value is still kUnset. If threads pass 3 and 5 together, one gets true
  // and the other false; repeating the stored id also gives false.
  return g_wrapper_id.compare_exchange_strong(expected, id, std::memory_order_acq_rel,
                                              std::memory_order_acquire);
}

std::optional<std::uint32_t> sdk_wrapper_id() noexcept {
  std::uint32_t id = g_wrapper_id.load(std::memory_order_acquire);
  if (id == kUnset) return std::nullopt;
  return id;
}

const char* sdk_wrapper_text(std::uint32_t id) noexcept {
  return id <= kMaxSdkWrapperId ? kWrapperTexts[id] : nullptr;
}

}  // namespace qel::api
