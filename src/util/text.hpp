#pragma once
// Small text helpers shared by several subsystems: UTF-8 checks, Unicode white
// space, ASCII case and header-value rules.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util {

bool is_valid_utf8(std::string_view s) noexcept;

// Decodes the code point at s[i] (s must be valid UTF-8) and advances i.
char32_t next_code_point(std::string_view s, std::size_t& i) noexcept;
void append_utf8(std::string& out, char32_t cp);

// The Unicode White_Space property.
bool is_unicode_space(char32_t cp) noexcept;

// Removes Unicode white space from both ends (s must be valid UTF-8).
std::string_view trim_unicode(std::string_view s) noexcept;
std::string_view trim_start_unicode(std::string_view s) noexcept;

// Removes blanks and horizontal tabs from both ends.
std::string_view trim_blank_tab(std::string_view s) noexcept;

// Lower-case mapping of the Latin, Greek and Cyrillic scripts; other code points unchanged.
std::string to_lower_unicode(std::string_view s);

char ascii_lower(char c) noexcept;
bool iequals_ascii(std::string_view a, std::string_view b) noexcept;

// A header value that may travel or be read: visible ASCII (0x20-0x7E) or tab only.
bool is_visible_ascii_or_tab(std::string_view s) noexcept;

// HTTP's token grammar (methods, field names, media types) and the bytes a field
// value may not hold (CR, LF, NUL: each would end the field or the head early).
bool is_http_token_char(char c) noexcept;
bool is_http_token(std::string_view s) noexcept;
bool is_http_field_value(std::string_view s) noexcept;

// The pieces between separators, empty ones included ("a,,b" gives "a", "", "b").
std::vector<std::string_view> split(std::string_view s, char separator);

// ASCII decimal digits with at most one leading '+', fitting in 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view s) noexcept;

}  // namespace util
