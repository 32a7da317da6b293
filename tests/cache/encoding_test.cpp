/*
 * Checks the stored-value format. encode_stored_value puts an 8-byte expiry header in front of the
 * payload only when the expiry is positive, and can Zstandard-compress the body.
 * decode_stored_value reverses this against a given now, and sets drop for values that are too
 * short or have expired. The round-trip table drives both encode overloads. The decode table feeds
 * in values built by hand with with_header and zstd_frame. The expiry tests pin how
 * expires_at_nano turns a clock reading and a TTL into nanoseconds, and how it clamps the result
 * to kMaxExpiry.
 */
#include "cache/encoding.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include "cache/test_support.hpp"

namespace cache::encoding {
namespace {

using cache::testing::with_header;

constexpr std::int64_t kNow = 1'700'000'000'000'000'000;
const std::string kJson = R"({"Key":"k","RawSSE":"YWJj","Model":"m","CreatedAt":1})";

// Builds one real Zstandard frame. With record_size false, the frame header leaves out the content
// size, so the decoder cannot learn the output length from the header.
std::string zstd_frame(std::string_view data, bool record_size = true) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, record_size ? 1 : 0);
  // ZSTD_compressBound gives the worst-case size, so the one-shot compress cannot run out of room;
  // the string is cut to the real length afterwards.
  std::string out(ZSTD_compressBound(data.size()), '\0');
  std::size_t n = ZSTD_compress2(c, out.data(), out.size(), data.data(), data.size());
  ZSTD_freeCCtx(c);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

TEST(EncodingTest, RoundTrips) {
  struct Case {
    const char* name;
    std::int64_t expiry;
    bool compress;
    std::string payload;
    std::size_t header;  // expected header bytes
    bool framed;         // expected Zstandard body
  };
  const std::string big(10'000, 'x');
  // A header of 0 means the value must equal the payload byte for byte. A zero or negative expiry
  // writes no header even when compression is asked for, and an empty payload stays plain. The
  // kJson case with kMaxExpiry shows that a short payload is compressed too once compress is set.
  const Case cases[] = {
      {"no expiry", 0, false, kJson, 0, false},
      {"no expiry ignores compress", 0, true, kJson, 0, false},
      {"negative expiry is no expiry", -5, true, kJson, 0, false},
      {"expiry, plain", kNow + 1, false, kJson, 8, false},
      {"expiry, compressed", kNow + 1, true, big, 8, true},
      {"expiry, empty payload stays plain", kNow + 1, true, "", 8, false},
      {"longest expiry", kMaxExpiry, true, kJson, 8, true},
  };
  // From a payload handed over, and from one the caller keeps.
  for (const bool keep : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (keep ? ", kept payload" : ""));
      // keep selects the string_view overload; otherwise the payload is moved in as a std::string.
      // Both paths must meet the same expectations.
      std::string value = keep ? encode_stored_value(c.expiry, std::string_view(c.payload), c.compress)
                               : encode_stored_value(c.expiry, std::string(c.payload), c.compress);
      if (c.header == 0) {
        EXPECT_EQ(value, c.payload);
      } else {
        EXPECT_EQ(read_expiry(value), c.expiry);
        // A first byte of 0x7B ("{") would make the value read as one with no expiry, so a header
        // must never start with it.
        EXPECT_NE(static_cast<unsigned char>(value[0]), 0x7B);
        std::string_view body = std::string_view(value).substr(8);
        // The body after the 8-byte header starts with the Zstandard frame magic only when it was
        // compressed.
        EXPECT_EQ(body.substr(0, 4) == "\x28\xB5\x2F\xFD", c.framed);
        if (!c.framed) {
          EXPECT_EQ(body, c.payload);
        }
      }
      Decoded d = decode_stored_value(value, kNow);
      EXPECT_FALSE(d.drop);
      ASSERT_TRUE(d.payload.has_value());
      EXPECT_EQ(*d.payload, c.payload);
    }
  }
}

// Each case is decoded at its own now. A value under 8 bytes that does not start with "{" is
// dropped. A leading "{" means there is no header at all. An expiry equal to now still lives. A
// body with the frame magic that does not decompress in full, including valid frames followed by
// extra bytes, comes back undecompressed and is not dropped. Concatenated frames, with or without
// recorded sizes, decode to the joined text.
TEST(EncodingTest, DecodeTable) {
  const std::string two_frames = zstd_frame("first,") + zstd_frame("second");
  struct Case {
    const char* name;
    std::string value;
    std::int64_t now;
    std::optional<std::string> payload;
    bool drop;
  };
  const Case cases[] = {
      {"empty", "", kNow, std::nullopt, true},
      {"one byte", "a", kNow, std::nullopt, true},
      {"seven bytes", std::string(7, '\x01'), kNow, std::nullopt, true},
      {"brace value has no expiry", "{x", INT64_MAX, "{x", false},
      {"single brace", "{", kNow, "{", false},
      {"exactly 8 bytes, live", with_header(kNow + 10), kNow, "", false},
      {"expiry equal to now is kept", with_header(kNow, "p"), kNow, "p", false},
      {"one nanosecond later it drops", with_header(kNow, "p"), kNow + 1, std::nullopt, true},
      {"zero expiry never expires", with_header(0, "p"), INT64_MAX, "p", false},
      {"negative expiry never expires", with_header(-1, "p"), INT64_MAX, "p", false},
      {"magic that fails to decompress", with_header(kNow + 1, "\x28\xB5\x2F\xFDgarbage"), kNow,
       "\x28\xB5\x2F\xFDgarbage", false},
      {"magic alone in a 12-byte value", with_header(kNow + 1, "\x28\xB5\x2F\xFD"), kNow, "\x28\xB5\x2F\xFD",
       false},
      {"two concatenated frames", with_header(kNow + 1, two_frames), kNow, "first,second", false},
      {"frame without recorded size", with_header(kNow + 1, zstd_frame("streamed")), kNow, "streamed", false},
      {"sizeless frames, two of them", with_header(kNow + 1, zstd_frame("a", false) + zstd_frame("b", false)),
       kNow, "ab", false},
      {"frame followed by garbage", with_header(kNow + 1, zstd_frame("ok") + "zz"), kNow,
       zstd_frame("ok") + "zz", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d = decode_stored_value(c.value, c.now);
    EXPECT_EQ(d.drop, c.drop);
    EXPECT_EQ(d.payload, c.payload);
  }
}

// A zero TTL gives 0, the no-expiry value, in both overloads. Worked example: now is 1'700'000'000
// s + 999'999'999 ns and the TTL is 86'400 s + 1 ns. The nanoseconds add up to one full second and
// carry, giving 1'700'086'401'000'000'000.
TEST(EncodingTest, ExpiryIsNowPlusTtl) {
  util::UnixTime now{1'700'000'000, 999'999'999};
  EXPECT_EQ(expires_at_nano(now, util::Duration{}), 0);
  EXPECT_EQ(expires_at_nano(util::Duration{}), 0);
  EXPECT_EQ(expires_at_nano(now, util::Duration{86'400, 1}), 1'700'086'401'000'000'000);
  EXPECT_EQ(expires_at_nano(util::UnixTime{}, util::Duration::from_nanos(1)), 1);

  // The clock is read before and after the one-argument call, so its result must fall within that
  // window shifted by 60 s.
  std::int64_t before = util::unix_now_nanos();
  std::int64_t e = expires_at_nano(util::Duration::from_secs(60));
  EXPECT_GE(e, before + 60'000'000'000);
  EXPECT_LE(e, util::unix_now_nanos() + 60'000'000'000);
}

// TTLs that would pass the header's range, or give it a first byte of "{", are
// bounded so the value still reads as one with an expiry.
TEST(EncodingTest, LongTtlsAreBounded) {
  util::UnixTime now{1'700'000'000, 5};
  // Each TTL here ends past kMaxExpiry, either by overflowing int64 or by landing where the
  // header's first byte would be 0x7B or higher.
  const util::Duration ttls[] = {
      {UINT64_MAX, 999'999'999},
      {9'300'000'000, 0},                  // past the signed 64-bit range
      {8'900'000'000 - 1'700'000'000, 0},  // lands in the 0x7B.. range
      {7'163'084'067, 0},                  // just past the bound
  };
  for (const auto& ttl : ttls) {
    SCOPED_TRACE(ttl.secs);
    std::int64_t e = expires_at_nano(now, ttl);
    EXPECT_EQ(e, kMaxExpiry);
    std::string value = encode_stored_value(e, kJson, false);
    // Decoding at kNow still yields the payload: the clamped header keeps reading as a future
    // expiry, not as a brace value or an expired one.
    Decoded d = decode_stored_value(value, kNow);
    EXPECT_EQ(d.payload, kJson);
  }
  // Instants up to the bound are kept as they are.
  EXPECT_EQ(expires_at_nano(now, util::Duration{7'163'084'066, 0}), 8'863'084'066'000'000'005);
  // Starting from time zero, TTLs of exactly kMaxExpiry and of one less pass through unchanged, so
  // the clamp is inclusive.
  EXPECT_EQ(expires_at_nano(util::UnixTime{}, util::Duration::from_nanos(kMaxExpiry)), kMaxExpiry);
  EXPECT_EQ(expires_at_nano(util::UnixTime{}, util::Duration::from_nanos(kMaxExpiry - 1)), kMaxExpiry - 1);
}

}  // namespace
}  // namespace cache::encoding
