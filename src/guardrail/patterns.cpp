#include "guardrail/patterns.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace guardrail::redactor {

namespace {

// RE2's \s is ASCII only; the key assignment must accept every Unicode White_Space
// character around the separator and refuse them inside the value.
constexpr const char* kUnicodeSpace =
    "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";

std::string key_assignment_pattern() {
  const std::string space = std::string("[") + kUnicodeSpace + "]*";
  return "(?i)(?:api[_-]?key|secret[_-]?key|token)" + space + "[:=]" + space + "['\"]?[^" + kUnicodeSpace +
         "'\"]{8,}['\"]?";
}

re2::RE2::Options pattern_options() {
  re2::RE2::Options opts;  // UTF-8 and leftmost-first by default
  opts.set_log_errors(false);
  return opts;
}

[[noreturn]] void invalid_pattern() {
  std::fputs("valid redaction regex\n", stderr);
  std::abort();
}

struct Compiled {
  re2::RE2 aws{"AKIA[0-9A-Z]{16}", pattern_options()};
  re2::RE2 assignment{key_assignment_pattern(), pattern_options()};
  re2::RE2 openai{"sk-[a-zA-Z0-9]{20,}", pattern_options()};
  re2::RE2 anthropic{"sk-ant-[a-zA-Z0-9\\-]{20,}", pattern_options()};
  std::array<const re2::RE2*, kPatternCount> list{&aws, &assignment, &openai, &anthropic};
  re2::RE2::Set any{pattern_options(), re2::RE2::UNANCHORED};

  Compiled() {
    for (const re2::RE2* re : list) {
      if (!re->ok() || any.Add(re->pattern(), nullptr) < 0) invalid_pattern();
    }
    if (!any.Compile()) invalid_pattern();
  }
};

// Bytes of the assignment's White_Space character ending at `end`; 0 when none does.
std::size_t space_before(std::string_view t, std::size_t end) {
  if (end == 0) return 0;
  const auto byte = [&](std::size_t back) { return static_cast<unsigned char>(t[end - back]); };
  const unsigned char c = byte(1);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (end >= 2 && byte(2) == 0xC2 && (c == 0x85 || c == 0xA0)) return 2;
  if (end < 3) return 0;
  const unsigned char a = byte(3);
  const unsigned char b = byte(2);
  const bool general = a == 0xE2 && b == 0x80 && (c <= 0x8A || c == 0xA8 || c == 0xA9 || c == 0xAF);
  const bool other = (a == 0xE1 && b == 0x9A && c == 0x80) || (a == 0xE2 && b == 0x81 && c == 0x9F) ||
                     (a == 0xE3 && b == 0x80 && c == 0x80);
  return general || other ? 3 : 0;
}

// Whether the text before `end` ends with `word` (lower-case letters) as the pattern's
// case folding reads it: the Kelvin sign is a 'k' too.
bool ends_with_folded(std::string_view t, std::size_t end, std::string_view word) {
  constexpr std::string_view kKelvin = "\xE2\x84\xAA";
  for (std::size_t i = word.size(); i-- > 0;) {
    if (end >= 1 && (static_cast<unsigned char>(t[end - 1]) | 0x20) == static_cast<unsigned char>(word[i])) {
      --end;
    } else if (word[i] == 'k' && end >= kKelvin.size() && t.substr(end - kKelvin.size(), kKelvin.size()) == kKelvin) {
      end -= kKelvin.size();
    } else {
      return false;
    }
  }
  return true;
}

// Whether some ':' or '=' follows a key word, blanks between: code and prose have many
// separators but few right after "key" or "token".
bool may_hold_assignment(std::string_view t) {
  for (std::size_t at = 0; at < t.size(); ++at) {
    if (t[at] != ':' && t[at] != '=') continue;
    std::size_t end = at;
    while (const std::size_t n = space_before(t, end)) end -= n;
    if (ends_with_folded(t, end, "key") || ends_with_folded(t, end, "token")) return true;
  }
  return false;
}

const Compiled& compiled() {
  static const Compiled c;
  return c;
}

}  // namespace

const std::array<const re2::RE2*, kPatternCount>& patterns() { return compiled().list; }

bool may_hold_secret(std::string_view text) {
  // Each pattern needs "AKIA", "sk-", or a key word before the ':' or '=' of an
  // assignment. Looking for them is much cheaper than any automaton.
  constexpr auto npos = std::string_view::npos;
  if (text.find("AKIA") == npos && text.find("sk-") == npos && !may_hold_assignment(text)) return false;
  re2::RE2::Set::ErrorInfo error{};
  if (compiled().any.Match(re2::StringPiece(text.data(), text.size()), nullptr, &error)) return true;
  // Out of memory for the automaton says nothing about the text.
  return error.kind != re2::RE2::Set::kNoError;
}

}  // namespace guardrail::redactor
