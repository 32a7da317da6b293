#include "http/field_rule.hpp"

namespace http {

bool is_token_char(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

bool is_field_value(std::string_view s) noexcept {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::optional<std::string_view> check_fields(const Headers& headers) noexcept {
  std::size_t total = 0;
  for (const auto& [name, value] : headers) {
    if (!is_token(name)) return "invalid header name";
    if (!is_field_value(value)) return "invalid header value";
    const std::size_t line = name.size() + value.size() + 4;
    if (line > kMaxFieldLineBytes) return "header field too large";
    total += line;
    if (total > kMaxHeadFieldsBytes) return "response head too large";
  }
  return std::nullopt;
}

}  // namespace http
