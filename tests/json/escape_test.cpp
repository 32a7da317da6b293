#include "json/escape.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/read.hpp"

namespace {

// The escaping rule one byte at a time: what the word-at-a-time scan must agree with.
std::string reference(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0x0F];
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

// Every special byte at every offset of a word and across word ends, in ASCII and in
// multi-byte UTF-8 text, alone and next to another special byte; written_size counts
// what is written.
TEST(JsonStrings, WriteAndReadAgreeWithTheByteRuleAtEveryOffset) {
  const std::string fillers[] = {"abcdefghijklmnopqrstuvwxyz0123456789ABCD", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80zyxwvutsrqpo\xC3\xA9" "abcdefghijklmn\xE2\x82\xAC"};
  const std::string specials[] = {"\"", "\\", "\n", std::string(1, '\0'), "\x1F", "\x7F", " ", "\"\\", "\x01\x02"};
  for (const auto& filler : fillers) {
    for (const auto& special : specials) {
      for (std::size_t at = 0; at <= filler.size(); ++at) {
        if (at < filler.size() && (static_cast<unsigned char>(filler[at]) & 0xC0) == 0x80) continue;  // inside a character
        std::string s = filler.substr(0, at) + special + filler.substr(at);
        std::string written;
        json::write_string(written, s);
        ASSERT_EQ(written, reference(s)) << "offset " << at;
        EXPECT_EQ(json::written_size(s), written.size()) << "offset " << at;
        auto back = json::read(written);
        ASSERT_TRUE(back && back->is_string()) << "offset " << at;
        EXPECT_EQ(back->get<std::string>(), s) << "offset " << at;
      }
    }
  }
}

TEST(JsonStrings, ReadRefusesRawControlsAndBadUtf8AfterLongPlainRuns) {
  const std::string run(37, 'a');
  EXPECT_FALSE(json::read("\"" + run + "\n" + run + "\""));
  EXPECT_FALSE(json::read("\"" + run + "\xC3(" + run + "\""));
  EXPECT_FALSE(json::read("\"" + run));  // no closing quote
  EXPECT_TRUE(json::read("\"" + run + "\x7F" + run + "\""));
}

}  // namespace
