/*
 * Parses JSON text into a Value with a recursive-descent Reader that moves one pointer through the
 * text. Nested arrays and objects share two stacks in the reader, so each container is allocated
 * once at its final size, and a string without escapes is copied straight from the text. On a
 * failure the innermost routine records the position and message, and each enclosing container
 * adds its index or key as the recursion unwinds, so error() can report a path, a line and a
 * column. read ignores text after the first value; read_whole also requires that only blanks
 * follow.
 */
#include "json/read.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "json/escape.hpp"
#include "util/text.hpp"

namespace json {

namespace {

using Byte = unsigned char;

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Length of the well-formed UTF-8 sequence whose lead byte (>= 0x80) is at p; 0
// when it is ill-formed (overlong forms, encoded surrogates, beyond U+10FFFF).
std::size_t utf8_sequence(const char* p, const char* end) noexcept {
  // in() checks both that byte i lies before end and that it falls in [lo, hi], so a sequence cut
  // off by the end of text counts as ill-formed.
  auto in = [&](std::size_t i, Byte lo, Byte hi) {
    return static_cast<std::size_t>(end - p) > i && static_cast<Byte>(p[i]) >= lo && static_cast<Byte>(p[i]) <= hi;
  };
  const auto c = static_cast<Byte>(p[0]);
  // Leads 0x80 to 0xC1 return 0: continuation bytes cannot start a sequence, and 0xC0 and 0xC1
  // would only give overlong forms.
  if (c >= 0xC2 && c <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // After 0xE0 the second byte must be at least 0xA0, which rules out overlong forms. After 0xED
    // it may be at most 0x9F, which excludes the encoded surrogates U+D800 to U+DFFF.
    const Byte lo = c == 0xE0 ? 0xA0 : 0x80;
    const Byte hi = c == 0xED ? 0x9F : 0xBF;
    return in(1, lo, hi) && in(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // 0xF0 needs 0x90 or more, against overlong forms. 0xF4 allows at most 0x8F, keeping the value
    // at or below U+10FFFF. Leads from 0xF5 up return 0.
    const Byte lo = c == 0xF0 ? 0x90 : 0x80;
    const Byte hi = c == 0xF4 ? 0x8F : 0xBF;
    return in(1, lo, hi) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// Returns -1 for any character that is not a hexadecimal digit, which hex4 reports as an invalid
// escape.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// For a decimal text that std::from_chars called out of range: true when its
// magnitude is below the smallest double (so it reads as zero) rather than above
// the largest. Out-of-range texts lie hundreds of decades away from 1, so the
// decade of the first significant digit settles it.
bool decimal_underflows(std::string_view t) noexcept {
  std::size_t i = t[0] == '-' ? 1 : 0;
  long long int_digits = 0;
  long long position = 0;
  long long first_significant = -1;
  bool in_fraction = false;
  for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
    if (t[i] == '.') {
      in_fraction = true;
      continue;
    }
    if (first_significant < 0 && t[i] != '0') first_significant = position;
    ++position;
    if (!in_fraction) ++int_digits;
  }
  long long exponent = 0;
  bool negative_exponent = false;
  if (i < t.size()) {
    ++i;
    if (t[i] == '-' || t[i] == '+') negative_exponent = t[i++] == '-';
    for (; i < t.size(); ++i) {
      // The exponent stops growing past a million. This avoids overflow, and the value is already
      // far beyond any double's range.
      if (exponent < 1'000'000) exponent = exponent * 10 + (t[i] - '0');
    }
  }
  if (negative_exponent) exponent = -exponent;
  // With all digits zero the value is zero, whatever the exponent.
  if (first_significant < 0) return true;
  // int_digits - 1 - first_significant is the decade of the first nonzero digit. For 0.0012e-400
  // that is 1 - 1 - 3 = -3, and adding -400 gives a negative result, so the text underflows. For
  // 12e400 it is 2 - 1 - 0 + 400 = 401, so it overflows.
  return int_digits - 1 - first_significant + exponent < 0;
}

struct Segment {
  std::string key;  // a member name, or empty with is_index
  std::size_t index = 0;
  bool is_index = false;
};

// Holds the state of one pass over one text, and points into that text. value() is called once;
// after a false result error() describes the failure.
class Reader {
 public:
  explicit Reader(std::string_view text) noexcept
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // depth counts the arrays and objects that enclose the value.
  bool value(Value& out, std::size_t depth);
  ReadError error() const;

  // Whether only blanks are left.
  bool at_end() noexcept {
    skip_space();
    return p_ == end_;
  }

 private:
  // Only the innermost routine calls fail. Enclosing routines just return false and add a path
  // segment, so err_at_ and what_ keep the first problem.
  bool fail(const char* at, const char* what) noexcept {
    err_at_ = at;
    what_ = what;
    return false;
  }
  void skip_space() noexcept {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  using Member = Value::object_t::value_type;

  bool array(Value& out, std::size_t depth);
  bool object(Value& out, std::size_t depth);
  Value::object_t::Container take_members(std::size_t base);
  bool string(std::string& out);
  bool escape(std::string& out);
  bool hex4(unsigned& cp);
  bool literal(std::string_view word);
  bool number(Value& out);

  const char* begin_;
  const char* p_;
  const char* end_;
  const char* err_at_ = nullptr;
  const char* what_ = "";
  std::vector<Segment> path_;  // innermost first, filled while unwinding
  std::string scratch_;
  std::vector<Value> items_;     // elements of the arrays being read, outermost first
  std::vector<Member> members_;  // members of the objects being read, likewise
};

bool Reader::value(Value& out, std::size_t depth) {
  skip_space();
  if (p_ == end_) return fail(p_, "EOF while parsing a value");
  switch (*p_) {
    case '{':
      return object(out, depth + 1);
    case '[':
      return array(out, depth + 1);
    case '"':
      out = Value(Value::value_t::string);
      return string(out.get_ref<Value::string_t&>());
    case 't':
      out = true;
      return literal("true");
    case 'f':
      out = false;
      return literal("false");
    case 'n':
      out = nullptr;
      return literal("null");
    default:
      if (*p_ == '-' || is_digit(*p_)) return number(out);
      return fail(p_, "expected value");
  }
}

bool Reader::array(Value& out, std::size_t depth) {
  // The depth check comes before the bracket is consumed, so the error points at the bracket that
  // opens one level too many.
  if (depth > kMaxDepth) return fail(p_, "nesting deeper than 127 levels");
  ++p_;
  skip_space();
  if (p_ == end_) return fail(p_, "EOF while parsing a list");
  if (*p_ == ']') {
    ++p_;
    out = Value(Value::value_t::array);
    return true;
  }
  // Elements gather on the reader's stack, above those of enclosing arrays, so the
  // array is allocated once at its size.
  const std::size_t base = items_.size();
  for (std::size_t index = 0;; ++index) {
    Value element;
    if (!value(element, depth)) {
      // The failing element's index is recorded on the way out; error() later reverses path_ so
      // the path is printed outermost first.
      path_.push_back(Segment{{}, index, true});
      return false;
    }
    items_.push_back(std::move(element));
    skip_space();
    if (p_ == end_) return fail(p_, "EOF while parsing a list");
    if (*p_ == ']') {
      ++p_;
      break;
    }
    if (*p_ != ',') return fail(p_, "expected `,` or `]`");
    ++p_;
    skip_space();
    // A closing bracket right after a comma is refused here. Any other text that is not a value is
    // left for value() to reject.
    if (p_ < end_ && *p_ == ']') return fail(p_, "trailing comma");
  }
  Value::array_t elements;
  elements.reserve(items_.size() - base);
  std::move(items_.begin() + static_cast<std::ptrdiff_t>(base), items_.end(), std::back_inserter(elements));
  // Cutting items_ back to base leaves the enclosing arrays' elements below it untouched.
  items_.resize(base);
  out = Value(std::move(elements));
  return true;
}

bool Reader::object(Value& out, std::size_t depth) {
  if (depth > kMaxDepth) return fail(p_, "nesting deeper than 127 levels");
  ++p_;
  skip_space();
  if (p_ == end_) return fail(p_, "EOF while parsing an object");
  if (*p_ == '}') {
    ++p_;
    out = Value(Value::value_t::object);
    return true;
  }
  // Members gather on the reader's stack like elements; the object then takes them
  // in name order.
  const std::size_t base = members_.size();
  for (;;) {
    if (p_ == end_) return fail(p_, "EOF while parsing an object");
    if (*p_ != '"') return fail(p_, "key must be a string");
    std::string name;
    // A bad key fails without a path segment, because the error lies in the name itself.
    if (!string(name)) return false;
    skip_space();
    if (p_ == end_) return fail(p_, "EOF while parsing an object");
    if (*p_ != ':') return fail(p_, "expected `:`");
    ++p_;
    Value member;
    if (!value(member, depth)) {
      path_.push_back(Segment{std::move(name), 0, false});
      return false;
    }
    members_.emplace_back(std::move(name), std::move(member));
    skip_space();
    if (p_ == end_) return fail(p_, "EOF while parsing an object");
    if (*p_ == '}') {
      ++p_;
      break;
    }
    if (*p_ != ',') return fail(p_, "expected `,` or `}`");
    ++p_;
    skip_space();
    if (p_ < end_ && *p_ == '}') return fail(p_, "trailing comma");
  }
  out = Value(Value::value_t::object);
  // take_members hands over the members already sorted by name, with repeated names dropped.
  out.get_ref<Value::object_t&>().adopt_sorted(take_members(base));
  return true;
}

// The members from `base` up, sorted by name; of a repeated name the last is kept.
Value::object_t::Container Reader::take_members(std::size_t base) {
  const auto first = members_.begin() + static_cast<std::ptrdiff_t>(base);
  auto by_name = [](const Member& a, const Member& b) { return a.first < b.first; };
  // Objects mostly have few members: an insertion sort takes no buffer. Both sorts
  // are stable, so of equal names the last read stays last.
  if (members_.end() - first <= 16) {
    for (auto it = first; it != members_.end(); ++it) {
      // The strict less-than stops at an equal name, so a later duplicate stays after an earlier
      // one.
      for (auto at = it; at != first && by_name(*at, *std::prev(at)); --at) std::iter_swap(at, std::prev(at));
    }
  } else {
    std::stable_sort(first, members_.end(), by_name);
  }
  Value::object_t::Container sorted;
  sorted.reserve(static_cast<std::size_t>(members_.end() - first));
  for (auto it = first; it != members_.end(); ++it) {
    // Example: a:1, b:2, a:3 sort to a:1, a:3, b:2. a:1 is skipped because an equal name follows
    // it, which leaves a:3 and b:2.
    if (std::next(it) != members_.end() && std::next(it)->first == it->first) continue;  // a later one follows
    sorted.push_back(std::move(*it));
  }
  // Only the moved-from entries above base are dropped, so the enclosing objects' members are left
  // in place.
  members_.resize(base);
  return sorted;
}

bool Reader::string(std::string& out) {
  ++p_;
  const char* run = p_;
  // Escapes are decoded into scratch_, reused across strings, so that each string
  // is allocated once at its final size.
  bool escaped = false;
  for (;;) {
    // ascii_only is true here, so bytes of 0x80 and above stop the fast scan and are checked as
    // UTF-8 below.
    p_ += plain_prefix(p_, static_cast<std::size_t>(end_ - p_), true);
    if (p_ == end_) return fail(p_, "EOF while parsing a string");
    const auto c = static_cast<Byte>(*p_);
    if (c == '"') {
      // A string without escapes is copied from the text in one assign, and scratch_ is never
      // touched.
      if (!escaped) {
        out.assign(run, static_cast<std::size_t>(p_ - run));
      } else {
        scratch_.append(run, static_cast<std::size_t>(p_ - run));
        out.assign(scratch_);
      }
      ++p_;
      return true;
    }
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence(p_, end_);
      if (n == 0) return fail(p_, "invalid UTF-8 in string");
      p_ += n;
      continue;
    }
    if (c < 0x20) return fail(p_, "control character (\\u0000-\\u001F) in string");
    // Having passed the checks above, this byte is a backslash. scratch_ is cleared only at a
    // string's first escape, so it keeps the pieces already decoded from the same string.
    if (!escaped) scratch_.clear();
    escaped = true;
    scratch_.append(run, static_cast<std::size_t>(p_ - run));
    if (!escape(scratch_)) return false;
    // The next plain stretch starts right after the decoded escape.
    run = p_;
  }
}

bool Reader::escape(std::string& out) {
  const char* at = p_;
  ++p_;
  if (p_ == end_) return fail(p_, "EOF while parsing a string");
  switch (*p_++) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    // The error points at the backslash, not at the letter after it.
    default: return fail(at, "invalid escape");
  }
  unsigned cp = 0;
  if (!hex4(cp)) return false;
  // A low surrogate with no high surrogate before it cannot stand alone.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(at, "lone surrogate in `\\u` escape");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A high surrogate at the end of the text, or followed only by a final backslash, is reported
    // as EOF rather than as a lone surrogate. The second test keeps p_[1] within the text.
    if (p_ == end_ || (p_ + 1 == end_ && *p_ == '\\')) return fail(end_, "EOF while parsing a string");
    if (p_[0] != '\\' || p_[1] != 'u') return fail(at, "lone surrogate in `\\u` escape");
    p_ += 2;
    unsigned low = 0;
    if (!hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail(at, "lone surrogate in `\\u` escape");
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  util::append_utf8(out, static_cast<char32_t>(cp));
  return true;
}

bool Reader::hex4(unsigned& cp) {
  for (int i = 0; i < 4; ++i, ++p_) {
    if (p_ == end_) return fail(p_, "EOF while parsing a string");
    const int h = hex_value(*p_);
    if (h < 0) return fail(p_, "invalid `\\u` escape");
    // Digits are added onto the incoming cp, so callers pass it in as zero.
    cp = cp * 16 + static_cast<unsigned>(h);
  }
  return true;
}

// value() has already stored the literal's value; this only checks the spelling, byte by byte.
bool Reader::literal(std::string_view word) {
  for (char c : word) {
    if (p_ == end_) return fail(p_, "EOF while parsing a value");
    if (*p_ != c) return fail(p_, "invalid literal");
    ++p_;
  }
  return true;
}

bool Reader::number(Value& out) {
  const char* start = p_;
  const bool negative = *p_ == '-';
  if (negative) ++p_;
  if (p_ == end_) return fail(p_, "EOF while parsing a value");
  if (!is_digit(*p_)) return fail(p_, "invalid number");
  std::uint64_t magnitude = 0;
  bool overflow = false;
  if (*p_ == '0') {
    ++p_;
    // A leading zero followed by another digit, as in "01", is rejected.
    if (p_ < end_ && is_digit(*p_)) return fail(p_, "invalid number");
  } else {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    for (; p_ < end_ && is_digit(*p_); ++p_) {
      const auto d = static_cast<std::uint64_t>(*p_ - '0');
      // magnitude > (kMax - d) / 10 means magnitude * 10 + d would pass the uint64 maximum. Once
      // that happens, the remaining digits are still consumed, and the number is read as a double.
      if (overflow || magnitude > (kMax - d) / 10) {
        overflow = true;
        continue;
      }
      magnitude = magnitude * 10 + d;
    }
  }
  bool is_double = false;
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    is_double = true;
    if (p_ == end_) return fail(p_, "EOF while parsing a value");
    if (!is_digit(*p_)) return fail(p_, "invalid number");
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    is_double = true;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return fail(p_, "EOF while parsing a value");
    if (!is_digit(*p_)) return fail(p_, "invalid number");
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  // Example: "-9223372036854775808" has magnitude 2^63, which maps directly to the int64 minimum,
  // since negating it as int64 would overflow. "-9223372036854775809" overflows the range and
  // falls through to the double path.
  if (!is_double && !overflow) {
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;  // |INT64_MIN|
    if (!negative) {
      out = magnitude;
      return true;
    }
    // "-0" has no negative integer to be, so it stays the double it denotes.
    if (magnitude != 0 && magnitude <= kMinMagnitude) {
      out = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                       : -static_cast<std::int64_t>(magnitude);
      return true;
    }
  }
  double d = 0;
  const auto [end, ec] = std::from_chars(start, p_, d);
  if (ec == std::errc::result_out_of_range) {
    if (!decimal_underflows(std::string_view(start, static_cast<std::size_t>(p_ - start)))) {
      return fail(start, "number out of range");
    }
    // Underflow keeps the sign: "-1e-400" reads as -0.0. Overflow is an error instead.
    d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc{} || end != p_) {
    return fail(start, "invalid number");
  }
  out = d;
  return true;
}

ReadError Reader::error() const {
  ReadError e;
  e.what = what_;
  e.line = 1;
  const char* line_start = begin_;
  for (const char* q = begin_; q < err_at_; ++q) {
    if (*q != '\n') continue;
    ++e.line;
    line_start = q + 1;
  }
  e.column = static_cast<std::size_t>(err_at_ - line_start) + 1;
  // Example: a failure in {"a":{"items":[1,2,x]}} leaves path_ as [2], items, a. Reversed, that
  // prints as a.items[2]; a path starting at a root array prints like [0].b.
  for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
    if (it->is_index) {
      e.path += '[';
      e.path += std::to_string(it->index);
      e.path += ']';
      continue;
    }
    if (!e.path.empty()) e.path += '.';
    e.path += it->key;
  }
  if (!e.path.empty()) e.message = e.path + ": ";
  e.message += e.what;
  e.message += " at line " + std::to_string(e.line) + " column " + std::to_string(e.column);
  return e;
}

}  // namespace

util::Result<Value, ReadError> read(std::string_view text) {
  Reader reader(text);
  Value root;
  // Only the first value is parsed; any text after it is not examined.
  if (!reader.value(root, 0)) return util::Err{reader.error()};
  return root;
}

std::optional<Value> read_whole(std::string_view text) {
  Reader reader(text);
  Value root;
  // Trailing non-blank text is rejected too, and every failure becomes nullopt with no error
  // details.
  if (!reader.value(root, 0) || !reader.at_end()) return std::nullopt;
  return root;
}

}  // namespace json
