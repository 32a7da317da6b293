#pragma once
// The program's dynamic JSON value. Objects keep their members in ascending byte
// order of names (json/sorted_map.hpp); numbers keep three kinds: unsigned 64-bit,
// signed 64-bit (negatives) and double.

#include <nlohmann/json.hpp>

#include "json/sorted_map.hpp"

namespace json {

using Value = nlohmann::basic_json<detail::SortedMap>;

}  // namespace json
