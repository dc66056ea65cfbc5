#include "common/failure_detail.h"

namespace qel {

namespace {
thread_local std::string g_detail;
}

void set_failure_detail(std::string detail) { g_detail = std::move(detail); }
// clear() keeps the capacity, so clearing never allocates.
void clear_failure_detail() noexcept { g_detail.clear(); }
const std::string& failure_detail() noexcept { return g_detail; }

}  // namespace qel
