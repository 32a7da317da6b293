/*
 * Checks the method, then each header in order, and reports the first that cannot be written into
 * a request head unchanged; a bad value's message names its header.
 */
#include "upstream/request_check.hpp"

#include <string_view>

#include "util/text.hpp"

namespace upstream::detail {


std::optional<std::string> check_request(const Request& req) {
  if (!util::is_http_token(req.method)) return "invalid method";
  for (const Header& h : req.headers) {
    if (!util::is_http_token(h.name)) return "invalid header name";
    if (!util::is_http_field_value(h.value)) return "invalid header value for " + h.name;
  }
  return std::nullopt;
}

}  // namespace upstream::detail
