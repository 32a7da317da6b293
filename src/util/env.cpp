/*
 * Reads environment variables, treating a missing value and one that is not valid UTF-8 alike as
 * unset.
 */
#include "util/env.hpp"

#include <cstdlib>
#include <string>

#include "util/text.hpp"

namespace util {

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

EnvLookup process_env() {
  // Copied into a std::string because getenv needs a NUL-terminated name, which a string_view need
  // not have.
  return [](std::string_view name) { return env_var(std::string(name).c_str()); };
}

}  // namespace util
