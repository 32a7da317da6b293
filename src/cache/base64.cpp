/*
 * Encodes bytes as standard Base64 and decodes it strictly, returning the bytes or a message
 * naming the fault and its offset. The encoder sizes the output once and fills it with lookups in
 * a 12-bit pair table: six input bytes at a time, then three, then a padded tail. The decoder
 * checks the length and trailing padding first. It then decodes every quad but the last with the
 * four per-position tables, and the last quad symbol by symbol, rejecting set bits that no output
 * byte uses.
 */
#include "cache/base64.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace cache::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// A valid symbol shifted by at most 18 stays below bit 24, so this top byte is set in an ORed quad
// only when some symbol is invalid.
constexpr std::uint32_t kBad = 0xFF00'0000;

// One table per position in a quad, each symbol already shifted into place, so a
// quad decodes with four loads and three ORs; any invalid symbol sets the top byte.
constexpr std::array<std::uint32_t, 256> make_table(unsigned shift) {
  std::array<std::uint32_t, 256> t{};
  for (auto& v : t) v = kBad;
  // The cast indexes by the byte value, so a char that is negative as a signed char still lands in
  // the table.
  for (std::uint32_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i << shift;
  return t;
}
constexpr auto kD0 = make_table(18);
constexpr auto kD1 = make_table(12);
constexpr auto kD2 = make_table(6);
constexpr auto kD3 = make_table(0);

// The two symbols of every 12 bits.
constexpr std::array<std::array<char, 2>, 4096> make_pairs() {
  std::array<std::array<char, 2>, 4096> t{};
  // Entry v holds the symbols of its high and low six bits; for example v = 0xFFF gives "//".
  for (std::size_t v = 0; v < t.size(); ++v) t[v] = {kAlphabet[v >> 6], kAlphabet[v & 63]};
  return t;
}
constexpr auto kPairs = make_pairs();

// The shift-0 table gives a symbol's 6-bit index directly, or kBad.
std::uint32_t sym(char c) { return kD3[static_cast<unsigned char>(c)]; }

std::string hex_byte(unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  return std::string("0x") + kHex[c >> 4] + kHex[c & 0x0F];
}

std::string invalid_symbol(std::string_view text, std::size_t i) {
  return "invalid Base64 symbol " + hex_byte(static_cast<unsigned char>(text[i])) + " at offset " +
         std::to_string(i);
}

// The first symbol of a quad that is outside the alphabet.
std::string quad_error(std::string_view text, std::size_t start) {
  for (std::size_t i = start; i < start + 4; ++i) {
    if (sym(text[i]) == kBad) return invalid_symbol(text, i);
  }
  return "invalid Base64 symbol at offset " + std::to_string(start);
}

}  // namespace

void encode_append(std::string& out, std::string_view bytes) {
  std::size_t pos = out.size();
  // The space is reserved up front: 4 bytes become 8 symbols, 1 byte becomes 4.
  out.resize(pos + encoded_size(bytes.size()));
  char* o = out.data() + pos;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::size_t i = 0;
  // Six bytes at a time, two symbols per lookup.
  for (; i + 6 <= n; i += 6) {
    // The 48 bits split into four 12-bit groups, each written as two symbols.
    const std::uint64_t v = (std::uint64_t{p[i]} << 40) | (std::uint64_t{p[i + 1]} << 32) |
                            (std::uint64_t{p[i + 2]} << 24) | (std::uint64_t{p[i + 3]} << 16) |
                            (std::uint64_t{p[i + 4]} << 8) | p[i + 5];
    std::memcpy(o, kPairs[v >> 36].data(), 2);
    std::memcpy(o + 2, kPairs[(v >> 24) & 0xFFF].data(), 2);
    std::memcpy(o + 4, kPairs[(v >> 12) & 0xFFF].data(), 2);
    std::memcpy(o + 6, kPairs[v & 0xFFF].data(), 2);
    o += 8;
  }
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    std::memcpy(o, kPairs[v >> 12].data(), 2);
    std::memcpy(o + 2, kPairs[v & 0xFFF].data(), 2);
    o += 4;
  }
  if (n - i == 1) {
    // For example 0x4D gives v = 0x4D0000, symbols 19 and 16, so "TQ==".
    std::uint32_t v = std::uint32_t{p[i]} << 16;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (n - i == 2) {
    std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = '=';
  }
}

std::string encode(std::string_view bytes) {
  std::string out;
  encode_append(out, bytes);
  return out;
}

util::Result<std::string, std::string> decode(std::string_view text) {
  std::size_t n = text.size();
  if (n == 0) return std::string();
  // For a bad length, a symbol outside the alphabet is reported first; '=' alone does not count.
  if (n % 4 != 0) {
    for (std::size_t i = 0; i < n; ++i) {
      if (sym(text[i]) == kBad && text[i] != '=') return util::Err{invalid_symbol(text, i)};
    }
    return util::Err{
        std::string("invalid Base64 padding: length " + std::to_string(n) + " is not a multiple of 4")};
  }
  std::size_t pad = 0;
  while (pad < 3 && text[n - 1 - pad] == '=') ++pad;
  // Three trailing '=' are rejected. An '=' earlier in the text is not a valid symbol in the
  // tables, so the quad checks catch it.
  if (pad > 2) return util::Err{std::string("invalid Base64 padding at offset " + std::to_string(n - pad))};

  std::string out;
  // For example n = 8 and pad = 1 give 5 bytes.
  out.resize(n / 4 * 3 - pad);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  // Here n is a nonzero multiple of 4, so the last quad starts at n - 4.
  std::size_t last = n - 4;
  for (std::size_t i = 0; i < last; i += 4) {
    std::uint32_t v = kD0[s[i]] | kD1[s[i + 1]] | kD2[s[i + 2]] | kD3[s[i + 3]];
    if (v & kBad) return util::Err{quad_error(text, i)};
    o[0] = static_cast<unsigned char>(v >> 16);
    o[1] = static_cast<unsigned char>(v >> 8);
    o[2] = static_cast<unsigned char>(v);
    o += 3;
  }

  std::size_t symbols = 4 - pad;
  std::uint32_t v = 0;
  // Padding symbols are not decoded, only the 4 - pad symbols before them.
  for (std::size_t k = 0; k < symbols; ++k) {
    std::uint32_t d = sym(text[last + k]);
    if (d == kBad) return util::Err{invalid_symbol(text, last + k)};
    v |= d << (18 - 6 * k);
  }
  // Bits of the last symbol that fall beyond the final byte must be zero.
  std::uint32_t unused = pad == 2 ? 0xFFFFu : (pad == 1 ? 0xFFu : 0u);
  // For example "TR==" leaves bit 12 set by R (17), so it is refused at the offset of R, while
  // "TQ==" passes.
  if (v & unused) {
    std::size_t at = last + symbols - 1;
    return util::Err{"invalid Base64 last symbol " + hex_byte(s[at]) + " at offset " + std::to_string(at)};
  }
  o[0] = static_cast<unsigned char>(v >> 16);
  // With one pad the third byte is not written; with two, only the first byte is.
  if (pad < 2) o[1] = static_cast<unsigned char>(v >> 8);
  if (pad < 1) o[2] = static_cast<unsigned char>(v);
  return out;
}

}  // namespace cache::base64
