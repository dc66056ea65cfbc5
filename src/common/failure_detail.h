// The text behind the last failure on this thread, for callers who want more than a code. Set
// where a failure is found (off the audio path), read and cleared at the C boundary.
#pragma once

#include <string>

namespace qel {

void set_failure_detail(std::string detail);
void clear_failure_detail() noexcept;
const std::string& failure_detail() noexcept;

}  // namespace qel
