#pragma once
// The record of one completed stream and its JSON form, the stored payload:
// {"Key":…,"RawSSE":<Base64>,"Model":…,"CreatedAt":<integer>}, compact, in that order.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "cache/json_error.hpp"
#include "util/result.hpp"

namespace cache::entry {

struct Entry {
  std::string key;
  std::string raw_sse;  // the upstream's SSE bytes as received
  std::string model;
  std::int64_t created_at = 0;  // whole seconds since the UNIX epoch

  std::string serialize() const;
  void serialize_into(std::string& out) const;

  // Any member order; unknown members ignored; each of the four exactly once. The
  // four-element array form (key, Base64, model, number) is read too.
  static util::Result<Entry, JsonError> deserialize(std::string_view json);

  friend bool operator==(const Entry&, const Entry&) = default;
};

// The "RawSSE" value: a JSON string holding strict Base64.
util::Result<std::string, JsonError> deserialize_base64(const nlohmann::json& value);

}  // namespace cache::entry
