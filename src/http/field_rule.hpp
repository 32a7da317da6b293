#pragma once
// What may be written into a response head. Beast refuses a name or value over
// 65,533 bytes (by throwing), and a CR or LF in a field would split the head, so
// both writers leave out any field outside these rules; a handler that relays
// another server's head checks it first and refuses the answer instead.

#include <cstddef>
#include <optional>
#include <string_view>

#include "http/headers.hpp"

namespace http {

// One field as written: name, ": ", value and CR LF.
inline constexpr std::size_t kMaxFieldLineBytes = 64 * 1024;
// All the fields of one head together, written the same way.
inline constexpr std::size_t kMaxHeadFieldsBytes = 256 * 1024;

// A name that is a token, a value without CR, LF or NUL, and a line within
// kMaxFieldLineBytes.
bool writable_field(std::string_view name, std::string_view value) noexcept;

// Why these fields cannot be written into a head, or nothing when they can.
std::optional<std::string_view> check_fields(const Headers& headers) noexcept;

}  // namespace http
