// Process environment lookups.
#pragma once

#include <optional>
#include <string>

namespace qel {

// The variable's value, or nothing when it is unset or not valid UTF-8.
std::optional<std::string> env_var(const char* name);

}  // namespace qel
