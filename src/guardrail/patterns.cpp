#include "guardrail/patterns.hpp"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

bool is_ascii_blank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Whether a key word ends, blanks between, right before the ':' or '=' at `at`: code
// and prose have many separators but few right after "key" or "token".
bool key_word_before(std::string_view t, std::size_t at) {
  std::size_t end = at;
  while (const std::size_t n = space_before(t, end)) end -= n;
  return ends_with_folded(t, end, "key") || ends_with_folded(t, end, "token");
}

// Whether a value of eight characters may follow the separator at `at`: blanks, a quote,
// then neither blank nor quote. A byte of 0x80 or above may be a Unicode blank or part
// of the value; either way the pattern is left to decide.
bool value_after(std::string_view t, std::size_t at) {
  std::size_t j = at + 1;
  while (j < t.size() && is_ascii_blank(static_cast<unsigned char>(t[j]))) ++j;
  if (j < t.size() && (t[j] == '\'' || t[j] == '"')) ++j;
  std::size_t chars = 0;
  for (; j < t.size() && chars < 8; ++j, ++chars) {
    const auto c = static_cast<unsigned char>(t[j]);
    if (c >= 0x80) return true;
    if (is_ascii_blank(c) || c == '\'' || c == '"') return false;
  }
  return chars == 8;
}

// How many bytes from `from` on are in the class.
template <class Class>
std::size_t run_of(std::string_view t, std::size_t from, std::size_t enough, Class in_class) {
  std::size_t n = 0;
  while (from + n < t.size() && n < enough && in_class(static_cast<unsigned char>(t[from + n]))) ++n;
  return n;
}

bool is_alnum(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }
bool is_upper_or_digit(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

// What each pattern needs around the byte at `i` ('K' of "AKIA", '-' of "sk-", or an
// assignment's ':' or '='), as bits of the patterns' order.
unsigned candidates_at(std::string_view t, std::size_t i) {
  switch (t[i]) {
    case 'K':
      if (i >= 1 && t[i - 1] == 'A' && t.substr(i + 1, 2) == "IA" && run_of(t, i + 3, 16, is_upper_or_digit) == 16) {
        return 1u << 0;
      }
      return 0;
    case '-': {
      if (i < 2 || t[i - 2] != 's' || t[i - 1] != 'k') return 0;
      unsigned bits = 0;
      if (run_of(t, i + 1, 20, is_alnum) == 20) bits |= 1u << 2;
      const auto key_char = [](unsigned char c) { return is_alnum(c) || c == '-'; };
      if (t.substr(i + 1, 4) == "ant-" && run_of(t, i + 5, 20, key_char) == 20) bits |= 1u << 3;
      return bits;
    }
    default: {  // ':' or '='
      // A key word ends in 'y' or 'n', or in a blank before the separator (a Unicode one
      // or the Kelvin sign ends in a byte of 0x80 or above): most separators stop here.
      if (i == 0) return 0;
      const auto before = static_cast<unsigned char>(t[i - 1]);
      if ((before | 0x20) != 'y' && (before | 0x20) != 'n' && !is_ascii_blank(before) && before < 0x80) return 0;
      return key_word_before(t, i) && value_after(t, i) ? 1u << 1 : 0;
    }
  }
}

const Compiled& compiled() {
  static const Compiled c;
  return c;
}

}  // namespace

const std::array<const re2::RE2*, kPatternCount>& patterns() { return compiled().list; }

unsigned pattern_candidates(std::string_view text) {
  // Each pattern holds a byte that ordinary text has few of: the 'K' of "AKIA", the '-'
  // of "sk-", an assignment's ':' or '='. Only where one stands is more looked at.
  unsigned bits = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i ks = _mm_set1_epi8('K');
  const __m128i dashes = _mm_set1_epi8('-');
  const __m128i colons = _mm_set1_epi8(':');
  const __m128i equals = _mm_set1_epi8('=');
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, ks), _mm_cmpeq_epi8(w, dashes)),
                                     _mm_or_si128(_mm_cmpeq_epi8(w, colons), _mm_cmpeq_epi8(w, equals)));
    for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit)); mask != 0; mask &= mask - 1) {
      bits |= candidates_at(text, i + static_cast<std::size_t>(std::countr_zero(mask)));
    }
  }
#endif
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == 'K' || c == '-' || c == ':' || c == '=') bits |= candidates_at(text, i);
  }
  return bits;
}

bool may_hold_secret(std::string_view text) {
  if (pattern_candidates(text) == 0) return false;
  re2::RE2::Set::ErrorInfo error{};
  if (compiled().any.Match(re2::StringPiece(text.data(), text.size()), nullptr, &error)) return true;
  // Out of memory for the automaton says nothing about the text.
  return error.kind != re2::RE2::Set::kNoError;
}

}  // namespace guardrail::redactor
