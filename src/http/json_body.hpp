#pragma once
// The JSON body check of the two API routes, run before their handlers: content
// type (415), body size (413 / 400) and JSON syntax (400). Failures are answered
// in plain text; the server sends them as "text/plain; charset=utf-8".

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "util/result.hpp"

namespace http {

inline constexpr std::size_t kJsonBodyLimit = 2 * 1024 * 1024;
inline constexpr std::string_view kPlainTextContentType = "text/plain; charset=utf-8";

struct PlainRejection {
  unsigned status;
  std::string body;
};

// Accepts "application/json" and any "application/*+json", letter case and
// parameters aside; a missing or malformed header is refused with 415.
std::optional<PlainRejection> check_json_content_type(std::optional<std::string_view> content_type);

// A body that could not be read whole: 413 past kJsonBodyLimit, else 400 with error_text.
PlainRejection body_read_rejection(bool length_limit, std::string_view error_text);

// 400 with the reader's message (line, column and path) when the body is not JSON.
util::Result<json::Value, PlainRejection> parse_json_body(std::string_view body);

}  // namespace http
