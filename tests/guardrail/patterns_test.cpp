// The cheap look before the patterns: it may let through a text without a secret, but
// never turn away one that a pattern matches.

#include "guardrail/patterns.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace guardrail::redactor {
namespace {

bool any_pattern_matches(const std::string& text) {
  for (const re2::RE2* re : patterns()) {
    if (re2::RE2::PartialMatch(text, *re)) return true;
  }
  return false;
}

// Pieces of the patterns, their near misses and case variants (the Kelvin sign folds
// with 'k'), separators, Unicode spaces and ordinary text, in random order.
TEST(SecretPrefilter, NeverTurnsAwayWhatAPatternMatches) {
  const std::vector<std::string> pieces = {
      "api", "API", "Api", "_", "-", "key", "KEY", "kEy", "\xE2\x84\xAA" "ey", "\xE2\x84\xAA" "EY", "k", "e", "y",
      "secret", "SECRET", "token", "TOKEN", "to", "\xE2\x84\xAA" "en", "ken", ":", "=", " ", "\t", "\xC2\xA0",
      "\xE2\x80\x83", "\xE3\x80\x80", "\xC2\x85", "\xE1\x9A\x80", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xAF", "\xE2\x81\x9F", "\v", "\r", "\xE2\x80\x8B", "'", "\"", "abcdefgh", "Z9", "0123456789", "AKIA", "ABCDEFGHIJKLMNOP",
      "sk-", "sk-ant-", "aB3dE5gH7jK9mN1pQ3sT", "aB3-dE5gH7", "task-", "AKIA1234567", "K", "\n", "\xC3\xA9", "\xE2\x82\xAC", "\xE2\x84", "x", "if (a == b)"};
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(1, 14);
  int matched = 0;
  for (int i = 0; i < 50000; ++i) {
    std::string text;
    for (int n = length(rng); n > 0; --n) text += pieces[pick(rng)];
    if (!any_pattern_matches(text)) continue;
    ++matched;
    ASSERT_TRUE(may_hold_secret(text)) << text;
    const unsigned candidates = pattern_candidates(text);
    for (std::size_t p = 0; p < kPatternCount; ++p) {
      if (re2::RE2::PartialMatch(text, *patterns()[p])) {
        ASSERT_TRUE((candidates >> p) & 1u) << p << ": " << text;
      }
    }
  }
  EXPECT_GT(matched, 250);  // the pieces do build secrets
}

// Texts turned away by the look, and secrets it must let through (the Set then decides).
TEST(SecretPrefilter, KnownTexts) {
  struct Case {
    std::string text;
    bool secret;
  };
  const Case cases[] = {
      {"int main() { return a == b ? 1 : 2; }", false},
      {"path: /usr/lib, mode=0644", false},
      {"no separator api_key abcdefghijkl", false},
      {"api_key=abcdefghijkl", true},
      {"TOKEN: 'abcdefghijkl'", true},
      {"API_\xE2\x84\xAA" "EY = abcdefghijkl", true},  // a key word with the Kelvin sign
      {"keyboard: abcdefghijkl, tokens = abcdefghijkl", false},
      {"myapikey=abcdefghijkl", true},  // no word boundary before the key word
      {"to\xE2\x84\xAA" "EN\xE2\x81\x9F\xC2\x85:\xE3\x80\x80" "abcdefghijkl", true},
      {"key\xE2\x80\x8B=abcdefghijkl", false},  // a zero-width space is no blank
      {"sk-aB3dE5gH7jK9mN1pQ3sT", true},
      {"AKIAABCDEFGHIJKLMNOP", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(any_pattern_matches(c.text), c.secret) << c.text;
    EXPECT_EQ(may_hold_secret(c.text), c.secret) << c.text;
  }
}

// Near misses that ordinary text and code are full of cost no automaton: the look finds
// that no pattern can match from the bytes around the 'K', '-', ':' or '=' alone.
TEST(SecretPrefilter, NearMissesNeedNoAutomaton) {
  const char* const texts[] = {
      "git checkout -b task-runner-fix && ls -la",                 // "sk-" before a short run
      "the disk-usage-report-for-every-volume-on-the-host",        // the run breaks at '-'
      "sk-ant-short",                                               // too short after "ant-"
      "AKIAshortlowercase0123456789",                               // not upper case after AKIA
      "AKIA0123456789ABCDE",                                        // 15 after AKIA
      "api_key = short, token: 'abc', SECRET_KEY=\"1234567\"",    // values under eight
      "cache key: 'a b c d e f g h'",                               // a blank inside the value
      "std::map<int, int> m; x == y; a->b; --i; OK",
  };
  for (const char* text : texts) {
    EXPECT_EQ(pattern_candidates(text), 0u) << text;
    EXPECT_FALSE(any_pattern_matches(text)) << text;
  }
}

}  // namespace
}  // namespace guardrail::redactor
