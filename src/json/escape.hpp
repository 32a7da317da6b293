#pragma once
// The program's JSON text rules, shared by every writer: strings escape only the
// quotation mark, the backslash and control characters (short escapes for \b \t \n
// \f \r, lower-case \u00XX for the others); everything else goes out as its UTF-8
// bytes. Doubles use the shortest text that reads back to the same value.

#include <cstdint>
#include <string>
#include <string_view>

namespace json {

// Appends s as a JSON string, quotes included.
void write_string(std::string& out, std::string_view s);

// Shortest round-trip text, always with a fraction or an exponent ("1.0", "7.5e-6").
void write_double(std::string& out, double d);

// Shortest round-trip text without exponent; whole values have no fraction ("10485760").
void write_double_plain(std::string& out, double d);

void write_uint(std::string& out, std::uint64_t v);
void write_int(std::string& out, std::int64_t v);

}  // namespace json
