#pragma once
// Texts of a failed conversion from a JSON value into a request record, and the
// small conversions both dialects share. Callers see these texts verbatim (they
// are sent to clients inside "invalid json: ...").

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "util/result.hpp"

namespace models::detail {

// The value found: "null", "boolean `true`", "integer `5`", "floating point `0.5`",
// "string \"hi\"", "sequence" or "map".
std::string unexpected(const json::Value& v);

// "invalid type: {found}, expected {expected}"
std::string invalid_type(const json::Value& found, std::string_view expected);
// "invalid length {n}, expected {expected}"
std::string invalid_length(std::size_t n, std::string_view expected);
// "missing field `{name}`"
std::string missing_field(std::string_view name);

inline constexpr std::string_view kFewerElements = "fewer elements in array";

// A string member: the text, moved out of v.
util::Result<std::string, std::string> take_string(json::Value& v);
// An optional string member: null gives nothing.
util::Result<std::optional<std::string>, std::string> take_optional_string(json::Value& v);
util::Result<bool, std::string> take_bool(const json::Value& v);
// An integer from 0 to 4294967295; a double fails even when it is whole.
util::Result<std::uint32_t, std::string> take_u32(const json::Value& v);

// An array member whose elements are records read by Record::deserialize; the first
// element that fails ends the reading with its error.
template <class Record>
util::Result<std::vector<Record>, std::string> take_sequence(json::Value& v) {
  if (!v.is_array()) return util::Err{invalid_type(v, "a sequence")};
  auto& elements = v.get_ref<json::Value::array_t&>();
  std::vector<Record> out;
  out.reserve(elements.size());
  for (auto& e : elements) {
    auto r = Record::deserialize(std::move(e));
    if (!r) return util::Err{std::move(r).error()};
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace models::detail
