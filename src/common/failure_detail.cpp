#include "common/failure_detail.h"

namespace qel {

namespace {

// Whether this thread holds a detail. A trivially destructible thread_local: touching it on a
// thread's first call registers no destructor, which would allocate and take the loader lock.
thread_local bool t_has_detail = false;

// Made on the first failure of a thread (never on the audio path) and kept for its reuse.
std::string& detail_text() {
  thread_local std::string text;
  return text;
}

const std::string kNoDetail;

}  // namespace

void set_failure_detail(std::string detail) {
  detail_text() = std::move(detail);
  t_has_detail = true;
}
void clear_failure_detail() noexcept { t_has_detail = false; }
const std::string& failure_detail() noexcept { return t_has_detail ? detail_text() : kNoDetail; }

}  // namespace qel
