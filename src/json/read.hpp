#pragma once
// The program's JSON reader: request bytes to a dynamic value.
//
// Only the first complete value is read; what follows it is never looked at.
// Arrays and objects nest at most kMaxDepth levels, so no input can exhaust the
// stack. A repeated member name keeps its last value. Strings must be valid
// UTF-8 (escaped lone surrogates are refused too).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "util/result.hpp"

namespace json {

inline constexpr std::size_t kMaxDepth = 127;

struct ReadError {
  std::string path;     // "messages[1].content"; empty when the fault is not inside a member or element
  std::string what;     // "expected `,` or `]`"
  std::size_t line = 0;    // 1-based
  std::size_t column = 0;  // 1-based, in bytes
  std::string message;  // "{path}: {what} at line {line} column {column}" (no path part when empty)
};

util::Result<Value, ReadError> read(std::string_view text);

// The value when the text holds one and nothing but blanks after it; without a report
// of what is wrong, for callers that only pass such text on as it came.
std::optional<Value> read_whole(std::string_view text);

}  // namespace json
