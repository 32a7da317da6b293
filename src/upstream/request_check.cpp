#include "upstream/request_check.hpp"

#include <string_view>

namespace upstream::detail {

namespace {

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

bool is_field_value(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

}  // namespace

std::optional<std::string> check_request(const Request& req) {
  if (!is_token(req.method)) return "invalid method";
  for (const Header& h : req.headers) {
    if (!is_token(h.name)) return "invalid header name";
    if (!is_field_value(h.value)) return "invalid header value for " + h.name;
  }
  return std::nullopt;
}

}  // namespace upstream::detail
