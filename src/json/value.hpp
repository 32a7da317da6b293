#pragma once
// The program's dynamic JSON value. Objects keep their members in ascending byte
// order of names (std::map with std::less<>); numbers keep three kinds: unsigned
// 64-bit, signed 64-bit (negatives) and double.

#include <nlohmann/json.hpp>

namespace json {

using Value = nlohmann::json;

}  // namespace json
