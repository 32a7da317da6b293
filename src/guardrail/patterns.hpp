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

// The patterns that may match somewhere in the text, as bits in the order above: a
// pattern left out does not match. One pass over the text, without an automaton.
unsigned pattern_candidates(std::string_view text);

// False only when no pattern matches anywhere in the text: the candidates above, then
// one pass for all patterns together.
bool may_hold_secret(std::string_view text);

}  // namespace guardrail::redactor
