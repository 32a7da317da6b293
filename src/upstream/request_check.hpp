#pragma once
// What may be written into a request head: a method or header name that is not a
// token, or a value with CR, LF or NUL, would change the request on the wire.

#include <optional>
#include <string>

#include "upstream/message.hpp"

namespace upstream::detail {

// The reason the request cannot be sent, or nothing when it can.
std::optional<std::string> check_request(const Request& req);

}  // namespace upstream::detail
