#pragma once
// The fixed list of secret patterns, compiled once on first use.

#include <array>

#include <re2/re2.h>

namespace guardrail::redactor {

inline constexpr std::size_t kPatternCount = 4;

// In match order: AWS access-key id, key assignment, OpenAI-style key, Anthropic-style key.
// The first call compiles them; concurrent first callers wait for it.
const std::array<const re2::RE2*, kPatternCount>& patterns();

}  // namespace guardrail::redactor
