/*
 * Validates response-head fields by character rules and byte limits. writable_field judges one
 * field, while check_fields walks a whole Headers list, returns the first reason it meets, and
 * sums line sizes against the head-wide cap.
 */
#include "http/field_rule.hpp"

#include "util/text.hpp"

namespace http {

namespace {

// The 4 counts the ": " separator and the CR LF, so name "ab" with value "cd" makes a line of 8
// bytes.
std::size_t line_bytes(std::string_view name, std::string_view value) noexcept { return name.size() + value.size() + 4; }

}  // namespace

bool writable_field(std::string_view name, std::string_view value) noexcept {
  return util::is_http_token(name) && util::is_http_field_value(value) && line_bytes(name, value) <= kMaxFieldLineBytes;
}

std::optional<std::string_view> check_fields(const Headers& headers) noexcept {
  std::size_t total = 0;
  for (const auto& [name, value] : headers) {
    if (!util::is_http_token(name)) return "invalid header name";
    if (!util::is_http_field_value(value)) return "invalid header value";
    const std::size_t line = line_bytes(name, value);
    if (line > kMaxFieldLineBytes) return "header field too large";
    total += line;
    if (total > kMaxHeadFieldsBytes) return "response head too large";
  }
  return std::nullopt;
}

}  // namespace http
