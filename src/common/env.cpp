/*
 * Reads an environment variable into an owned string, treating invalid UTF-8 like an unset
 * variable.
 */
#include "common/env.h"

#include <cstdlib>

#include "common/utf8.h"

namespace qel {

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

}  // namespace qel
