// The reader of the Entry JSON. Hand-written rather than built on a DOM: it must see
// repeated member names (a DOM keeps only the last), and on the lookup path it
// decodes the Base64 text straight from the stored bytes.

#include <array>
#include <cstring>
#include <optional>

#include "cache/base64.hpp"
#include "cache/entry.hpp"
#include "util/text.hpp"

namespace cache::entry {

namespace {

// The order matches kFieldNames and the array form's element order; a Field's index also indexes
// `seen` in read_object.
enum class Field : std::uint8_t { Key, RawSse, Model, CreatedAt };
constexpr std::array<std::string_view, 4> kFieldNames = {"Key", "RawSSE", "Model", "CreatedAt"};
// Nesting the JSON reader accepts, the entry's own container included.
constexpr std::size_t kMaxDepth = 127;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a non-hex character, which read_hex4 reports as an invalid escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A single forward pass over a view of the text: pos_ only advances, and every error carries the
// position as a line and a column. Strings may come back as views of s_, so the input must outlive
// the Reader.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // Only an object or an array may stand at the top level; any other value becomes an "invalid
  // type … expected struct Entry" error. Only whitespace may follow the closing bracket.
  util::Result<Entry, JsonError> read() {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    Entry entry;
    util::Status<JsonError> st = util::kOk;
    if (peek() == '{') {
      st = read_object(entry);
    } else if (peek() == '[') {
      st = read_array(entry);
    } else {
      st = unexpected("struct Entry");
    }
    if (!st) return util::Err{std::move(st).error()};
    skip_ws();
    if (!at_end()) return fail("trailing characters");
    return entry;
  }

 private:
  // ---- positions and errors ----

  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }
  void skip_ws() {
    while (pos_ < s_.size() && is_ws(s_[pos_])) ++pos_;
  }

  JsonError error_at(std::size_t pos, std::string message) const {
    pos = std::min(pos, s_.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < pos; ++i) {
      if (s_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return JsonError{std::move(message), line, pos - line_start + 1};
  }
  util::Err<JsonError> fail(std::string message) const {
    return util::Err{error_at(pos_, std::move(message))};
  }

  // ---- members ----

  util::Status<JsonError> read_object(Entry& entry) {
    // Called at the opening brace. An empty object still goes through missing(), which names "Key"
    // first.
    ++pos_;
    std::array<bool, 4> seen{};
    std::string name_buf;
    skip_ws();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return missing(seen);
    }
    for (;;) {
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != '"') return fail("key must be a string");
      auto name = read_string(name_buf);
      if (!name) return util::Err{std::move(name).error()};
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != ':') return fail("expected `:`");
      ++pos_;
      skip_ws();
      std::optional<Field> field;
      for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
        if (*name == kFieldNames[i]) field = static_cast<Field>(i);
      }
      if (field) {
        auto idx = static_cast<std::size_t>(*field);
        // A known member that repeats fails even when both values agree. Unknown members may
        // repeat, because they are only skipped.
        if (seen[idx]) return fail("duplicate field `" + std::string(kFieldNames[idx]) + "`");
        seen[idx] = true;
        auto st = read_field(*field, entry);
        if (!st) return st;
      } else {
        auto st = skip_value();
        if (!st) return st;
      }
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() == '}') {
        ++pos_;
        return missing(seen);
      }
      if (peek() != ',') return fail("expected `,` or `}`");
      ++pos_;
      skip_ws();
      // After a comma, a closing brace is a trailing comma; anything else loops back and must be a
      // quoted name.
      if (!at_end() && peek() == '}') return fail("trailing comma");
    }
  }

  // Checks in field order, so when several fields are absent the error names the earliest one. It
  // is reported just past the closing brace, which the caller has already consumed.
  util::Status<JsonError> missing(const std::array<bool, 4>& seen) const {
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (!seen[i]) return fail("missing field `" + std::string(kFieldNames[i]) + "`");
    }
    return util::kOk;
  }

  // Exactly four elements, in Field order. A closing bracket before element i gives "invalid
  // length i", so "[]" reports 0.
  util::Status<JsonError> read_array(Entry& entry) {
    ++pos_;
    for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
      skip_ws();
      if (at_end()) return fail("EOF while parsing a list");
      if (peek() == ']') {
        return fail("invalid length " + std::to_string(i) + ", expected struct Entry with 4 elements");
      }
      if (i > 0) {
        if (peek() != ',') return fail("expected `,` or `]`");
        ++pos_;
        skip_ws();
        if (at_end()) return fail("EOF while parsing a list");
        if (peek() == ']') return fail("trailing comma");
      }
      auto st = read_field(static_cast<Field>(i), entry);
      if (!st) return st;
    }
    skip_ws();
    if (at_end()) return fail("EOF while parsing a list");
    if (peek() == ']') {
      ++pos_;
      return util::kOk;
    }
    // A fifth element is reported as trailing characters, not as a length error.
    return fail("trailing characters");
  }

  util::Status<JsonError> read_field(Field field, Entry& entry) {
    switch (field) {
      case Field::Key:
        return read_text(entry.key);
      case Field::Model:
        return read_text(entry.model);
      case Field::RawSse:
        return read_base64(entry.raw_sse);
      case Field::CreatedAt: {
        auto n = read_i64();
        if (!n) return util::Err{std::move(n).error()};
        entry.created_at = *n;
        return util::kOk;
      }
    }
    return util::kOk;
  }

  util::Status<JsonError> read_text(std::string& out) {
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() != '"') return unexpected("a string");
    std::string buf;
    auto s = read_string(buf);
    if (!s) return util::Err{std::move(s).error()};
    // When read_string returned a view of buf (the text had escapes), the buffer is moved in;
    // otherwise the view of the input is copied.
    if (s->data() == buf.data()) {
      out = std::move(buf);
    } else {
      out.assign(*s);
    }
    return util::kOk;
  }

  // Fast path: memchr finds the next quote, and when no backslash lies before it, the raw text
  // goes to the decoder without a copy. UTF-8 and control characters are then not checked here,
  // unlike in read_string.
  util::Status<JsonError> read_base64(std::string& out) {
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() != '"') return unexpected("a Base64 string");
    std::size_t start = pos_ + 1;
    const void* q = std::memchr(s_.data() + start, '"', s_.size() - start);
    std::size_t end = q ? static_cast<std::size_t>(static_cast<const char*>(q) - s_.data()) : s_.size();
    std::string_view text = s_.substr(start, end - start);
    std::string buf;
    // With no closing quote, read_string runs to the end and reports EOF; with escapes, it
    // resolves them into buf before decoding.
    if (q == nullptr || text.find('\\') != std::string_view::npos) {
      // Escapes (or no closing quote): the general string reader has the last word.
      auto s = read_string(buf);
      if (!s) return util::Err{std::move(s).error()};
      text = *s;
    } else {
      pos_ = end + 1;
    }
    auto bytes = base64::decode(text);
    if (!bytes) {
      // The decoder refuses control characters too, but they are a JSON fault first.
      bool unescaped = text.data() != buf.data();
      for (std::size_t i = 0; unescaped && i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) < 0x20) {
          return util::Err{
              error_at(start + i, "control character (\\u0000-\\u001F) found while parsing a string")};
        }
      }
      // pos_ - 1 is the closing quote of the Base64 string on both paths.
      return util::Err{error_at(pos_ - 1, std::move(bytes).error())};
    }
    out = std::move(*bytes);
    return util::kOk;
  }

  // ---- strings ----

  // At the opening quote. A view of the input when the text has no escape, else of `buf`.
  util::Result<std::string_view, JsonError> read_string(std::string& buf) {
    // The first loop scans to a quote or a backslash; without escapes, the result is a view of s_
    // and nothing is copied. At the first backslash, the text so far is copied into buf and the
    // second loop resolves escapes. UTF-8 is checked on the finished text and reported at the
    // string's first character.
    ++pos_;
    std::size_t start = pos_;
    while (pos_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        std::string_view v = s_.substr(start, pos_ - start);
        ++pos_;
        if (!util::is_valid_utf8(v)) return util::Err{error_at(start, "invalid unicode code point")};
        return v;
      }
      if (c == '\\') break;
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      ++pos_;
    }
    // The first loop stops short of the end only at a backslash, so reaching the end here means
    // the closing quote is missing.
    if (pos_ >= s_.size()) return fail("EOF while parsing a string");
    buf.assign(s_.substr(start, pos_ - start));
    while (pos_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        if (!util::is_valid_utf8(buf)) return util::Err{error_at(start, "invalid unicode code point")};
        return std::string_view(buf);
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        buf.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      ++pos_;
      // A backslash as the last byte breaks out to the EOF error below.
      if (at_end()) break;
      char e = s_[pos_++];
      switch (e) {
        case '"':
          buf.push_back('"');
          break;
        case '\\':
          buf.push_back('\\');
          break;
        case '/':
          buf.push_back('/');
          break;
        case 'b':
          buf.push_back('\b');
          break;
        case 'f':
          buf.push_back('\f');
          break;
        case 'n':
          buf.push_back('\n');
          break;
        case 'r':
          buf.push_back('\r');
          break;
        case 't':
          buf.push_back('\t');
          break;
        case 'u': {
          auto cp = read_unicode_escape();
          if (!cp) return util::Err{std::move(cp).error()};
          util::append_utf8(buf, *cp);
          break;
        }
        default:
          return util::Err{error_at(pos_ - 1, "invalid escape")};
      }
    }
    return fail("EOF while parsing a string");
  }

  util::Result<std::uint32_t, JsonError> read_hex4() {
    // When fewer than four characters remain, pos_ moves to the end so the EOF error points there.
    // A non-hex character is reported at itself, after the valid digits before it have been
    // consumed.
    if (s_.size() - pos_ < 4) {
      pos_ = s_.size();
      return fail("EOF while parsing a string");
    }
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      int d = hex_value(s_[pos_]);
      if (d < 0) return fail("invalid escape");
      v = (v << 4) | static_cast<std::uint32_t>(d);
      ++pos_;
    }
    return v;
  }

  // After "\u": one code point, joining a surrogate pair.
  util::Result<char32_t, JsonError> read_unicode_escape() {
    auto hi = read_hex4();
    if (!hi) return util::Err{std::move(hi).error()};
    if (*hi >= 0xDC00 && *hi <= 0xDFFF) return fail("lone leading surrogate in hex escape");
    if (*hi < 0xD800 || *hi > 0xDBFF) return static_cast<char32_t>(*hi);
    if (s_.size() - pos_ < 2 || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
      return fail("unexpected end of hex escape");
    }
    pos_ += 2;
    auto lo = read_hex4();
    if (!lo) return util::Err{std::move(lo).error()};
    if (*lo < 0xDC00 || *lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
    return static_cast<char32_t>(0x10000 + ((*hi - 0xD800) << 10) + (*lo - 0xDC00));
  }

  // ---- numbers and other values ----

  struct NumberText {
    std::string_view text;
    bool integral = true;
  };

  // Expects a character at pos_, since callers check at_end first. Follows JSON's grammar: a zero
  // integer part stands alone, so "01" returns "0" and leaves the "1" for the caller's next check
  // to refuse. A '.' or an exponent needs at least one digit. Only the text and whether it had a
  // fraction or exponent come back.
  util::Result<NumberText, JsonError> scan_number() {
    std::size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    if (at_end() || !is_digit(peek())) return fail("invalid number");
    if (peek() == '0') {
      ++pos_;
    } else {
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    bool integral = true;
    if (!at_end() && peek() == '.') {
      integral = false;
      ++pos_;
      if (at_end() || !is_digit(peek())) return fail("invalid number");
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end() || !is_digit(peek())) return fail("invalid number");
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    return NumberText{s_.substr(start, pos_ - start), integral};
  }

  // Text with a fraction or an exponent is refused, even "1.0" or "1e3". Digits are accumulated as
  // unsigned against a limit of 2^63 - 1, or 2^63 when negative, so "9223372036854775808" fails
  // while "-9223372036854775808" is accepted.
  util::Result<std::int64_t, JsonError> read_i64() {
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() != '-' && !is_digit(peek())) return util::Err{std::move(unexpected("i64")).error()};
    std::size_t start = pos_;
    auto num = scan_number();
    if (!num) return util::Err{std::move(num).error()};
    if (!num->integral) {
      return util::Err{
          error_at(start, "invalid type: floating point `" + std::string(num->text) + "`, expected i64")};
    }
    bool negative = num->text.front() == '-';
    std::string_view digits = num->text.substr(negative ? 1 : 0);
    std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    std::uint64_t v = 0;
    for (char c : digits) {
      auto d = static_cast<std::uint64_t>(c - '0');
      // v * 10 + d exceeds limit exactly when v > (limit - d) / 10, which is tested without
      // computing v * 10.
      if (v > (limit - d) / 10) {
        return util::Err{
            error_at(start, "invalid value: integer `" + std::string(num->text) + "`, expected i64")};
      }
      v = v * 10 + d;
    }
    if (!negative) return static_cast<std::int64_t>(v);
    // 2^63 does not fit in int64 and cannot be negated after a cast, so it maps straight to
    // INT64_MIN.
    return v == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(v);
  }

  util::Status<JsonError> read_literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return fail("expected ident");
    pos_ += word.size();
    return util::kOk;
  }

  // An "invalid type" error naming what stands at the current position.
  util::Status<JsonError> unexpected(std::string_view expected) {
    std::size_t start = pos_;
    std::string what;
    char c = peek();
    if (c == '{') {
      what = "map";
    } else if (c == '[') {
      what = "sequence";
    } else if (c == '"') {
      std::string buf;
      auto s = read_string(buf);
      if (!s) return util::Err{std::move(s).error()};
      what = "string \"" + std::string(*s) + "\"";
    } else if (c == 't' || c == 'f') {
      std::string_view word = c == 't' ? "true" : "false";
      auto st = read_literal(word);
      if (!st) return st;
      what = "boolean `" + std::string(word) + "`";
    } else if (c == 'n') {
      auto st = read_literal("null");
      if (!st) return st;
      what = "null";
    } else if (c == '-' || is_digit(c)) {
      auto num = scan_number();
      if (!num) return util::Err{std::move(num).error()};
      what = (num->integral ? "integer `" : "floating point `") + std::string(num->text) + "`";
    } else {
      return fail("expected value");
    }
    return util::Err{error_at(start, "invalid type: " + what + ", expected " + std::string(expected))};
  }

  // Reads a value of any shape, checking it is well formed, and drops it.
  util::Status<JsonError> skip_value() {
    // Iterative, with an explicit stack of expected closers, so deep nesting cannot exhaust the
    // call stack. Index 0 stands for the entry's container and is never written, so at most 126
    // containers can nest within the skipped value.
    std::array<char, kMaxDepth + 1> stack{};  // the closing bracket of each open container
    std::size_t depth = 1;                    // the entry's own object or array
    std::string scratch;
    for (;;) {
      skip_ws();
      if (at_end()) return fail("EOF while parsing a value");
      char c = peek();
      bool opened = false;
      if (c == '{' || c == '[') {
        if (depth >= kMaxDepth) return fail("recursion limit exceeded");
        stack[depth++] = c == '{' ? '}' : ']';
        ++pos_;
        skip_ws();
        // An empty container closes at once and counts as a complete value.
        if (!at_end() && peek() == stack[depth - 1]) {
          ++pos_;
          --depth;
        } else {
          opened = true;
        }
      } else if (c == '"') {
        auto s = read_string(scratch);
        if (!s) return util::Err{std::move(s).error()};
      } else if (c == 't') {
        if (auto st = read_literal("true"); !st) return st;
      } else if (c == 'f') {
        if (auto st = read_literal("false"); !st) return st;
      } else if (c == 'n') {
        if (auto st = read_literal("null"); !st) return st;
      } else if (c == '-' || is_digit(c)) {
        auto num = scan_number();
        if (!num) return util::Err{std::move(num).error()};
      } else {
        return fail("expected value");
      }
      // After a non-empty container opens: in an object, a member name and its colon must come
      // next; in an array, the loop reads the first element.
      if (opened) {
        if (stack[depth - 1] == '}') {
          if (auto st = read_member_name(scratch); !st) return st;
        }
        continue;
      }
      // After a complete value: close containers or move to the next element.
      for (;;) {
        // Depth 1 means the skipped value is complete; the comma or brace after it is left for
        // read_object.
        if (depth == 1) return util::kOk;
        skip_ws();
        if (at_end())
          return fail(stack[depth - 1] == '}' ? "EOF while parsing an object" : "EOF while parsing a list");
        char close = stack[depth - 1];
        if (peek() == close) {
          ++pos_;
          --depth;
          continue;
        }
        if (peek() != ',') return fail(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
        ++pos_;
        skip_ws();
        // A comma directly before the closer is refused, as in the entry's own object.
        if (!at_end() && peek() == close) return fail("trailing comma");
        if (close == '}') {
          if (auto st = read_member_name(scratch); !st) return st;
        }
        break;
      }
    }
  }

  // Inside an object being skipped: the member name and its colon.
  util::Status<JsonError> read_member_name(std::string& scratch) {
    // The name's text lands in the shared scratch buffer and is discarded; only its form and the
    // colon are checked.
    skip_ws();
    if (at_end()) return fail("EOF while parsing an object");
    if (peek() != '"') return fail("key must be a string");
    auto s = read_string(scratch);
    if (!s) return util::Err{std::move(s).error()};
    skip_ws();
    if (at_end()) return fail("EOF while parsing an object");
    if (peek() != ':') return fail("expected `:`");
    ++pos_;
    return util::kOk;
  }

  // s_ views the caller's text and is never copied; pos_ is the index of the next unread
  // character.
  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

// Each call uses a fresh Reader, so no parsing state carries over between calls.
util::Result<Entry, JsonError> Entry::deserialize(std::string_view json) { return Reader(json).read(); }

}  // namespace cache::entry
