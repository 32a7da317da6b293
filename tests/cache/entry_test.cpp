/*
 * Exercises Entry's JSON form and the Base64 codec it uses for RawSSE. serialize writes an object
 * with Key, RawSSE (raw bytes as padded standard Base64), Model and CreatedAt, in that order.
 * deserialize also accepts the members in any order, unknown members, or a four-element array. It
 * reports failures as an error carrying a line, a column, display text and debug text. The Base64
 * tests check known vectors, random round trips, and refusal of any text that is not the single
 * canonical encoding.
 */
#include "cache/entry.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "cache/base64.hpp"

namespace cache::entry {
namespace {

TEST(EntryTest, WritesTheGoldenText) {
  // The golden text fixes both the member order and the compact form, with no white space.
  Entry e{"k", "abc", "m", 1};
  EXPECT_EQ(e.serialize(), R"({"Key":"k","RawSSE":"YWJj","Model":"m","CreatedAt":1})");

  Entry odd{"a\"b\\c/d\x01\n\xC3\xA9", std::string("\0\xFF", 2), "m\t", -7};
  EXPECT_EQ(odd.serialize(),
            "{\"Key\":\"a\\\"b\\\\c/d\\u0001\\n\xC3\xA9\",\"RawSSE\":\"AP8=\",\"Model\":\"m\\t\","
            "\"CreatedAt\":-7}");
}

TEST(EntryTest, RoundTripsEveryByte) {
  std::string raw;
  // Every byte value is present. With 256 bytes plus n = 0 to 4, the lengths leave remainders of
  // 1, 2, 0, 1 and 2 modulo 3, so both padded forms and the unpadded one are covered.
  for (int i = 0; i < 256; ++i) raw.push_back(static_cast<char>(i));
  for (std::size_t n = 0; n <= 4; ++n) {  // each padding case
    // INT64_MIN checks that the lowest CreatedAt survives the round trip alongside the full byte
    // range.
    Entry e{"cache:t:s:model:abc", raw + std::string(n, 'z'), "gpt-4o", INT64_MIN};
    auto back = Entry::deserialize(e.serialize());
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, e);
  }
}

TEST(EntryTest, ReaderAccepts) {
  const Entry want{"k", "abc", "m", 1};
  struct Case {
    const char* name;
    std::string json;
    Entry entry;
  };
  const Case cases[] = {
      {"reordered with an unknown member",
       R"({"CreatedAt":1,"Extra":[1,{"a":[null,true]},"x"],"Model":"m","RawSSE":"YWJj","Key":"k"})", want},
      {"white space around tokens",
       " {\n\t\"Key\" : \"k\" ,\r\n\"RawSSE\":\"YWJj\",\"Model\":\"m\",\"CreatedAt\":1 } \n", want},
      {"array form", R"(["k","YWJj","m",1])", want},
      {"escapes in names and values",
       R"({"\u004bey":"\u00e9\ud83d\ude00","RawSSE":"YW\u004aj","Model":"a\/b","CreatedAt":-0})",
       Entry{"\xC3\xA9\xF0\x9F\x98\x80", "abc", "a/b", 0}},
      {"empty Base64", R"({"Key":"","RawSSE":"","Model":"","CreatedAt":9223372036854775807})",
       Entry{"", "", "", INT64_MAX}},
      {"smallest CreatedAt", R"(["k","YWJj","m",-9223372036854775808])", Entry{"k", "abc", "m", INT64_MIN}},
      {"case matters for unknown names", R"({"key":5,"Key":"k","RawSSE":"YWJj","Model":"m","CreatedAt":1})",
       want},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = Entry::deserialize(c.json);
    ASSERT_TRUE(e.has_value()) << e.error().display();
    EXPECT_EQ(*e, c.entry);
  }
}

TEST(EntryTest, ReaderRejects) {
  struct Case {
    const char* name;
    std::string json;
    std::string message;  // the start of the error's display text
  };
  // Inside the object, deep nests 126 arrays and is still read. too_deep nests 127 and passes the
  // reader's depth limit, even though it sits in a member that would otherwise be skipped.
  const std::string deep = std::string(126, '[') + std::string(126, ']');
  const std::string too_deep = std::string(127, '[') + std::string(127, ']');
  // A raw line break is a JSON error. An escaped one gets past JSON and is then refused by Base64
  // as symbol 0x0A. Base64 must be canonical: padding required, unused bits zero, no padding
  // inside the text, no URL-safe symbols. Extra array elements show up as trailing characters, and
  // a malformed unknown member fails the whole read.
  const Case cases[] = {
      {"repeated Key", R"({"Key":"k","Key":"k","RawSSE":"YWJj","Model":"m","CreatedAt":1})",
       "duplicate field `Key`"},
      {"missing CreatedAt", R"({"Key":"k","RawSSE":"YWJj","Model":"m"})", "missing field `CreatedAt`"},
      {"CreatedAt as 1.0", R"({"Key":"k","RawSSE":"YWJj","Model":"m","CreatedAt":1.0})",
       "invalid type: floating point `1.0`, expected i64"},
      {"CreatedAt with exponent", R"(["k","YWJj","m",1e3])", "invalid type: floating point `1e3`"},
      {"CreatedAt out of range", R"(["k","YWJj","m",9223372036854775808])", "invalid value: integer"},
      {"CreatedAt as text", R"(["k","YWJj","m","1"])", "invalid type: string \"1\", expected i64"},
      {"unpadded Base64", R"({"Key":"k","RawSSE":"YWJ","Model":"m","CreatedAt":1})", "invalid Base64"},
      {"raw line break in RawSSE", "{\"Key\":\"k\",\"RawSSE\":\"YW\nJj\",\"Model\":\"m\",\"CreatedAt\":1}",
       "control character"},
      {"escaped line break in RawSSE", R"({"Key":"k","RawSSE":"YW\nJj","Model":"m","CreatedAt":1})",
       "invalid Base64 symbol 0x0A"},
      {"unused bits set", R"(["k","YWJ=","m",1])", "invalid Base64 last symbol"},
      {"padding inside", R"(["k","YW=j","m",1])", "invalid Base64 symbol 0x3D"},
      {"URL-safe alphabet", R"(["k","-_-_","m",1])", "invalid Base64 symbol 0x2D"},
      {"RawSSE as number", R"(["k",5,"m",1])", "invalid type: integer `5`"},
      {"Key as null", R"({"Key":null})", "invalid type: null, expected a string"},
      {"array of three", R"(["k","YWJj","m"])", "invalid length 3, expected struct Entry with 4 elements"},
      {"empty array", "[]", "invalid length 0, expected struct Entry with 4 elements"},
      {"array of five", R"(["k","YWJj","m",1,2])", "trailing characters"},
      {"a string", R"("entry")", "invalid type: string \"entry\", expected struct Entry"},
      {"a number", "42", "invalid type: integer `42`, expected struct Entry"},
      {"trailing characters", R"(["k","YWJj","m",1] x)", "trailing characters"},
      {"trailing comma", R"({"Key":"k","RawSSE":"YWJj","Model":"m","CreatedAt":1,})", "trailing comma"},
      {"malformed unknown member", R"({"X":[1,],"Key":"k","RawSSE":"YWJj","Model":"m","CreatedAt":1})",
       "trailing comma"},
      {"unknown member nested too deep", R"({"X":)" + too_deep + "}", "recursion limit exceeded"},
      {"truncated", R"({"Key":"k")", "EOF while parsing an object"},
      {"empty text", "", "EOF while parsing a value"},
      {"invalid UTF-8 in Key", "[\"\xFF\",\"\",\"m\",1]", "invalid unicode code point"},
      {"lone surrogate", R"(["\udc00","","m",1])", "lone leading surrogate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = Entry::deserialize(c.json);
    ASSERT_FALSE(e.has_value());
    // display appends the position after the message, so only the start of the text is compared.
    EXPECT_TRUE(e.error().display().starts_with(c.message)) << e.error().display();
  }
  // Nesting one level short of the limit is still read.
  auto ok =
      Entry::deserialize(R"({"X":)" + deep + R"(,"Key":"k","RawSSE":"YWJj","Model":"m","CreatedAt":1})");
  EXPECT_TRUE(ok.has_value()) << ok.error().display();
}

TEST(EntryTest, ErrorsCarryTheirPosition) {
  auto e = Entry::deserialize("{\n\"Key\":\"k\",\n\"Key\":1}");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().line, 3u);
  EXPECT_EQ(e.error().display(), "duplicate field `Key` at line 3 column 7");
  // debug keeps the bare message and the position as separate fields, while display joins them
  // into one sentence.
  EXPECT_EQ(e.error().debug(), R"(Error("duplicate field `Key`", line: 3, column: 7))");
}

TEST(EntryTest, DeserializeBase64TakesAJsonString) {
  // The helper takes an already-parsed JSON value; it refuses both a non-string and unpadded text.
  auto ok = deserialize_base64(nlohmann::json("Zm9vYg=="));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "foob");
  EXPECT_FALSE(deserialize_base64(nlohmann::json(5)).has_value());
  EXPECT_FALSE(deserialize_base64(nlohmann::json("Zm9vYg")).has_value());
}

TEST(Base64Test, MatchesTheStandardVectors) {
  // The last vector produces + and /, the two symbols that are neither letters nor digits.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF", "+/8="},
  };
  for (const auto& [plain, text] : vectors) {
    EXPECT_EQ(base64::encode(plain), text);
    auto back = base64::decode(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, plain);
  }
}

TEST(Base64Test, RoundTripsAndRejectsEveryNonCanonicalText) {
  // The fixed seed makes the random bytes the same on every run. Lengths 0 to 199 cover every
  // remainder modulo 3.
  std::mt19937 rng(7);
  for (std::size_t n = 0; n < 200; ++n) {
    std::string bytes(n, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    std::string text = base64::encode(bytes);
    auto back = base64::decode(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, bytes);
  }
  // Each of these is rejected: missing, short or extra padding; nonzero unused bits in the last
  // symbol; padding alone; and white space in any position.
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Zh==", "Zm9=", "Z===", "====", "Zm9v\n", " Zm9v", "Zm 9v"}) {
    EXPECT_FALSE(base64::decode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace cache::entry
