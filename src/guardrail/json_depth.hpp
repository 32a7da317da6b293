#pragma once
// A bound on JSON nesting checked before parsing text from outside.

#include <cstddef>
#include <string_view>

namespace guardrail {

inline constexpr std::size_t kMaxJsonDepth = 127;

// True when arrays and objects in text nest deeper than max_depth. Brackets inside
// strings do not count; the text need not be valid JSON.
bool exceeds_json_depth(std::string_view text, std::size_t max_depth) noexcept;

}  // namespace guardrail
