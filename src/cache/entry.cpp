/*
 * Appends an Entry's compact JSON form to a caller's buffer (serialize_into) or a fresh string
 * (serialize), with RawSSE written as Base64. deserialize_base64 turns a parsed JSON value back
 * into the raw bytes, and reports a non-string or bad Base64 as a JsonError.
 */
#include "cache/entry.hpp"

#include <nlohmann/json.hpp>

#include "cache/base64.hpp"
#include "json/escape.hpp"

namespace cache::entry {

void Entry::serialize_into(std::string& out) const {
  // Appends to `out` without clearing it, so a caller can reuse one buffer; the 64 covers the
  // fixed member names and punctuation.
  out.reserve(out.size() + 64 + key.size() + model.size() + base64::encoded_size(raw_sse.size()));
  out.append("{\"Key\":");
  json::write_string(out, key);
  out.append(",\"RawSSE\":\"");
  base64::encode_append(out, raw_sse);
  out.append("\",\"Model\":");
  json::write_string(out, model);
  out.append(",\"CreatedAt\":");
  json::write_int(out, created_at);
  out.push_back('}');
}

std::string Entry::serialize() const {
  std::string out;
  out.reserve(128);
  serialize_into(out);
  return out;
}

util::Result<std::string, JsonError> deserialize_base64(const nlohmann::json& value) {
  if (!value.is_string()) {
    return util::Err{
        JsonError{std::string("invalid type: ") + value.type_name() + ", expected a Base64 string"}};
  }
  auto bytes = base64::decode(value.get_ref<const std::string&>());
  if (!bytes) return util::Err{JsonError{std::move(bytes).error()}};
  return std::move(*bytes);
}

}  // namespace cache::entry
