#pragma once
// A bound on JSON nesting checked before parsing text from outside.

#include <cstddef>
#include <string_view>

#include "json/value.hpp"

namespace guardrail {

inline constexpr std::size_t kMaxJsonDepth = 127;

// True when arrays and objects in text nest deeper than max_depth. Brackets inside
// strings do not count; the text need not be valid JSON.
bool exceeds_json_depth(std::string_view text, std::size_t max_depth) noexcept;

// Reads text that must be one JSON value and nothing else, valid UTF-8 nested at most
// kMaxJsonDepth levels, as the program's JSON reader: the writer recurses. Numbers
// beyond the double range do not parse. False, with out unspecified, otherwise.
bool parse_bounded_json(std::string_view text, json::Value& out);

}  // namespace guardrail
