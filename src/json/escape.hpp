#pragma once
// The program's JSON text rules, shared by every writer: strings escape only the
// quotation mark, the backslash and control characters (short escapes for \b \t \n
// \f \r, lower-case \u00XX for the others); everything else goes out as its UTF-8
// bytes. Doubles use the shortest text that reads back to the same value.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json {

// How many leading bytes of [p, p + n) a string holds as they are: no quotation mark,
// backslash or control character, and with `ascii_only` no byte of 0x80 or above.
// Sixteen bytes are tested at once where the target has SSE2, then eight: strings are
// mostly such runs.
inline std::size_t plain_prefix(const char* p, std::size_t n, bool ascii_only) noexcept {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quotes = _mm_set1_epi8('"');
  const __m128i backslashes = _mm_set1_epi8('\\');
  const __m128i below_space = _mm_set1_epi8(0x1F);
  for (; i + 16 <= n; i += 16) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // The signed compare takes the bytes of 0x80 and above for controls too.
    const __m128i control = ascii_only ? _mm_cmpgt_epi8(_mm_set1_epi8(0x20), w)
                                       : _mm_cmpeq_epi8(_mm_min_epu8(w, below_space), w);
    const __m128i hit = _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(w, quotes), _mm_cmpeq_epi8(w, backslashes)));
    if (const int mask = _mm_movemask_epi8(hit); mask != 0) {
      return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    }
  }
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t backslash = w ^ (kOnes * '\\');
    // Exact as a yes/no for the whole word: some byte is below 0x20, or zero after the xor.
    std::uint64_t hit = ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash);
    if (ascii_only) hit |= w;
    if ((hit & kHighs) != 0) break;
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20 || (ascii_only && c >= 0x80)) break;
  }
  return i;
}

// Appends s as a JSON string, quotes included.
void write_string(std::string& out, std::string_view s);

// How many bytes write_string appends for s.
std::size_t written_size(std::string_view s) noexcept;

// Shortest round-trip text, always with a fraction or an exponent ("1.0", "7.5e-6").
void write_double(std::string& out, double d);

// Shortest round-trip text without exponent; whole values have no fraction ("10485760").
void write_double_plain(std::string& out, double d);

void write_uint(std::string& out, std::uint64_t v);
void write_int(std::string& out, std::int64_t v);
// How many bytes write_uint and write_int append for v.
std::size_t uint_size(std::uint64_t v) noexcept;
std::size_t int_size(std::int64_t v) noexcept;

}  // namespace json
