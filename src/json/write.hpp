#pragma once
// Writers of dynamic values in the program's JSON text (see escape.hpp).

#include <string>

#include "json/escape.hpp"
#include "json/value.hpp"

namespace json {

// Compact: no white space, members in name order.
void write_compact(std::string& out, const Value& v);
std::string to_compact(const Value& v);
// How many bytes write_compact appends for v, found without writing them.
std::size_t compact_size(const Value& v);

// Two spaces per level, one member or element per line, ": " after names, empty
// containers as their two brackets, no final line break.
void write_pretty(std::string& out, const Value& v);

}  // namespace json
