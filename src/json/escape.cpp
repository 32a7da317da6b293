/*
 * Writes JSON strings and numbers by appending to a caller's string. Two tables are built at
 * compile time: one marks the bytes that need escaping, the other holds each escape's text.
 * write_string and written_size walk the input the same way through plain_prefix, so the size
 * matches the appended bytes. Numbers are formatted with std::to_chars into stack buffers.
 */
#include "json/escape.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

namespace json {

namespace {

// 0: written as is; other values: the letter of a short escape, or 'u'.
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> t{};
  // Every control byte is first marked 'u'; the five that have short forms are overwritten below.
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr auto kEscape = make_escape_table();

// The escape of each byte that has one, written whole by one append.
struct EscapeText {
  char text[6];
  std::uint8_t size;
};
constexpr std::array<EscapeText, 256> make_escape_texts() {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<EscapeText, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const char e = kEscape[c];
    if (e == 0) continue;
    if (e != 'u') {
      t[c] = {{'\\', e}, 2};
    } else {
      t[c] = {{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]}, 6};
    }
  }
  return t;
}
constexpr auto kEscapeText = make_escape_texts();

}  // namespace

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // ascii_only is false, so bytes of 0x80 and above are copied unchanged. i lands on a byte to
    // escape or on the end, and the loop's ++i then steps past that escaped byte.
    i += plain_prefix(s.data() + i, s.size() - i, false);
    if (i == s.size()) break;
    const EscapeText& e = kEscapeText[static_cast<unsigned char>(s[i])];
    out.append(s.data() + run, i - run);
    out.append(e.text, e.size);
    // run marks where the next unescaped stretch starts, so each plain stretch goes out in one
    // append.
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

std::size_t written_size(std::string_view s) noexcept {
  std::size_t size = s.size() + 2;
  for (std::size_t i = 0; i < s.size(); ++i) {
    i += plain_prefix(s.data() + i, s.size() - i, false);
    if (i == s.size()) break;
    size += kEscape[static_cast<unsigned char>(s[i])] == 'u' ? 5 : 1;
  }
  return size;
}

void write_double(std::string& out, double d) {
  if (!std::isfinite(d)) {  // JSON has no such numbers
    out.append("null");
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  auto e = text.find('e');
  if (e == std::string_view::npos) {
    out.append(text);
    // Whole values such as 3 get ".0" so they read back as doubles.
    if (text.find('.') == std::string_view::npos) out.append(".0");
    return;
  }
  // to_chars writes "7.5e-06" and "1e+22"; the exponent goes out as "e-6" and "e22".
  out.append(text.substr(0, e + 1));
  std::string_view exp = text.substr(e + 1);
  if (!exp.empty() && exp.front() == '-') {
    out.push_back('-');
    exp.remove_prefix(1);
  } else if (!exp.empty() && exp.front() == '+') {
    exp.remove_prefix(1);
  }
  while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
  out.append(exp);
}

void write_double_plain(std::string& out, double d) {
  if (std::isnan(d)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(d)) {
    out.append(d > 0 ? "+Inf" : "-Inf");
    return;
  }
  // In fixed notation the largest or smallest double runs to a few hundred characters, which this
  // buffer holds.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, static_cast<std::size_t>(end - buf));
}

void write_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(end - buf));
}

std::size_t uint_size(std::uint64_t v) noexcept {
  char buf[24];
  return static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf);
}

std::size_t int_size(std::int64_t v) noexcept {
  char buf[24];
  return static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf);
}

void write_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(end - buf));
}

}  // namespace json
