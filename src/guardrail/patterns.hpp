#pragma once
// The fixed list of secret patterns, compiled once on first use.

#include <array>
#include <string_view>

#include <re2/re2.h>
#include <re2/set.h>

namespace guardrail::redactor {

inline constexpr std::size_t kPatternCount = 4;

// In match order: AWS access-key id, key assignment, OpenAI-style key, Anthropic-style key.
// The first call compiles them; concurrent first callers wait for it.
const std::array<const re2::RE2*, kPatternCount>& patterns();

// False only when no pattern matches anywhere in the text, found with a look for the
// literals the patterns need, then one pass for all patterns together: a text without
// secrets is not scanned once per pattern.
bool may_hold_secret(std::string_view text);

}  // namespace guardrail::redactor
