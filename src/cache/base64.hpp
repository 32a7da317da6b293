#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding). The decoder is strict: padding
// present and canonical, nothing outside the alphabet (no white space), and the
// unused low bits of the last symbol zero, so every byte string has one text.

#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace cache::base64 {

constexpr std::size_t encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }

void encode_append(std::string& out, std::string_view bytes);
std::string encode(std::string_view bytes);

// The bytes, or a message naming the fault and its offset.
util::Result<std::string, std::string> decode(std::string_view text);

}  // namespace cache::base64
