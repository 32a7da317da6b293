#pragma once
// Reading the process environment. A variable whose value is not valid UTF-8
// counts as unset everywhere in the program.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace util {

std::optional<std::string> env_var(const char* name);

// A source of variables, so that configuration can be tested without touching
// the real environment.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

EnvLookup process_env();

}  // namespace util
