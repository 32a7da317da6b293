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

const Compiled& compiled() {
  static const Compiled c;
  return c;
}

}  // namespace

const std::array<const re2::RE2*, kPatternCount>& patterns() { return compiled().list; }

bool may_hold_secret(std::string_view text) {
  // Each pattern needs one of these literals: "AKIA", "sk-", or the ':' or '=' of an
  // assignment. Looking for them is much cheaper than any automaton.
  constexpr auto npos = std::string_view::npos;
  if (text.find("AKIA") == npos && text.find("sk-") == npos && text.find(':') == npos && text.find('=') == npos) {
    return false;
  }
  re2::RE2::Set::ErrorInfo error{};
  if (compiled().any.Match(re2::StringPiece(text.data(), text.size()), nullptr, &error)) return true;
  // Out of memory for the automaton says nothing about the text.
  return error.kind != re2::RE2::Set::kNoError;
}

}  // namespace guardrail::redactor
