#pragma once
// What may be written into a response head. Beast refuses a name or value over
// 65,533 bytes (by throwing), and the hand-written head of a streamed answer copies
// fields as they are, so both writers are kept within these rules.

#include <cstddef>
#include <optional>
#include <string_view>

#include "http/headers.hpp"

namespace http {

// One field as written: name, ": ", value and CR LF.
inline constexpr std::size_t kMaxFieldLineBytes = 64 * 1024;
// All the fields of one head together, written the same way.
inline constexpr std::size_t kMaxHeadFieldsBytes = 256 * 1024;

bool is_token_char(char c) noexcept;
bool is_token(std::string_view s) noexcept;
// No CR, LF or NUL: such a byte would end the field or the head early.
bool is_field_value(std::string_view s) noexcept;

// Why these fields cannot be written into a head, or nothing when they can.
std::optional<std::string_view> check_fields(const Headers& headers) noexcept;

}  // namespace http
