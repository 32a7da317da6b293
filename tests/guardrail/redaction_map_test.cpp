#include "guardrail/redaction_map.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace guardrail::redaction_map {
namespace {

// A map whose placeholders 1..3 stand for "alpha", "beta" and "gamma".
std::shared_ptr<RedactionMap> three_secrets() {
  auto map = RedactionMap::create();
  for (const char* secret : {"alpha", "beta", "gamma"}) map->placeholder_for(secret);
  return map;
}

TEST(RedactionMap, NumbersFirstSightsAndReusesThem) {
  auto map = RedactionMap::create();
  EXPECT_TRUE(map->is_empty());
  EXPECT_EQ(map->placeholder_for("x"), "[REDACTED_SECRET_1]");
  EXPECT_EQ(map->placeholder_for("y"), "[REDACTED_SECRET_2]");
  EXPECT_EQ(map->placeholder_for("x"), "[REDACTED_SECRET_1]");
  EXPECT_FALSE(map->is_empty());
}

struct TextCase {
  const char* name;
  const char* text;
  const char* restored;
  std::uint64_t count;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class RestoreText : public ::testing::TestWithParam<TextCase> {};

TEST_P(RestoreText, ReplacesKnownPlaceholdersOnly) {
  auto map = three_secrets();
  auto r = restore_text_counted(GetParam().text, *map);
  EXPECT_EQ(r.text, GetParam().restored);
  EXPECT_EQ(r.count, GetParam().count);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RestoreText,
    ::testing::Values(TextCase{"none", "plain", "plain", 0},
                      TextCase{"repeated", "[REDACTED_SECRET_2] and [REDACTED_SECRET_2]", "beta and beta", 2},
                      TextCase{"mixed", "[REDACTED_SECRET_3][REDACTED_SECRET_1]", "gammaalpha", 2},
                      TextCase{"unknown_number", "[REDACTED_SECRET_4] [REDACTED_SECRET_1", "[REDACTED_SECRET_4] [REDACTED_SECRET_1", 0},
                      TextCase{"number_prefix_is_not_a_match", "[REDACTED_SECRET_10]", "[REDACTED_SECRET_10]", 0}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(RestoreText, EmptyMapReturnsTheText) {
  RedactionMap map;
  auto r = restore_text_counted("[REDACTED_SECRET_1]", map);
  EXPECT_EQ(r.text, "[REDACTED_SECRET_1]");
  EXPECT_EQ(r.count, 0u);
}

TEST(RestoreText, TenDoesNotSwallowOne) {
  auto map = RedactionMap::create();
  for (int i = 1; i <= 10; ++i) map->placeholder_for("s" + std::to_string(i));
  auto r = restore_text_counted("[REDACTED_SECRET_1][REDACTED_SECRET_10]", *map);
  EXPECT_EQ(r.text, "s1s10");
  EXPECT_EQ(r.count, 2u);
}

TEST(RestoreText, NestedPlaceholdersResolveWhateverTheInsertOrder) {
  // Placeholder 3 stands for a text that holds placeholders 1 and 2.
  auto map = RedactionMap::create();
  map->placeholder_for("inner1");
  map->placeholder_for("inner2");
  map->placeholder_for("k=[REDACTED_SECRET_2]/[REDACTED_SECRET_1]");
  auto r = restore_text_counted("<[REDACTED_SECRET_3]>", *map);
  EXPECT_EQ(r.text, "<k=inner2/inner1>");
  EXPECT_EQ(r.count, 3u);
}

TEST(RestoreText, ConcurrentReadersSeeTheSameResult) {
  auto map = three_secrets();
  std::vector<std::thread> readers;
  std::vector<std::string> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    readers.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) seen[i] = restore_text_counted("[REDACTED_SECRET_1]", *map).text;
    });
  }
  for (auto& t : readers) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, "alpha");
}

TEST(RestoreText, JsonEscapedInsertKeepsJsonTextValid) {
  // Arguments of a tool call are JSON text: a secret's quote, backslash or control
  // character must not end the string it stands in.
  auto map = RedactionMap::create();
  map->placeholder_for("a\"b\\c\n");
  map->placeholder_for("k=[REDACTED_SECRET_1]\t");
  std::string args = R"({"key":"[REDACTED_SECRET_1]","nested":"[REDACTED_SECRET_2]"})";
  EXPECT_EQ(restore_in_place(args, *map, Insert::JsonEscaped), 3u);
  EXPECT_EQ(args, R"({"key":"a\"b\\c\n","nested":"k=a\"b\\c\n\t"})");
  std::string plain = "[REDACTED_SECRET_1]";
  EXPECT_EQ(restore_in_place(plain, *map), 1u);
  EXPECT_EQ(plain, "a\"b\\c\n");
}

TEST(RedactionMap, NumberDigitsFollowsTheHighestNumber) {
  auto map = RedactionMap::create();
  EXPECT_EQ(map->number_digits(), 0u);
  for (int i = 1; i <= 9; ++i) map->placeholder_for("s" + std::to_string(i));
  EXPECT_EQ(map->number_digits(), 1u);
  map->placeholder_for("s10");
  EXPECT_EQ(map->number_digits(), 2u);
}

TEST(UnfinishedPlaceholder, HoldsOnlyWhatCouldStillBecomeOne) {
  struct Case {
    std::string text;
    std::size_t max_digits;
    std::size_t held;
  };
  const std::string prefix = "[REDACTED_SECRET_";
  std::vector<Case> cases = {
      {"plain text", 1, 0},
      {"a [", 1, 1},
      {"a [RED", 1, 4},
      {"a " + prefix, 1, prefix.size()},
      {"a " + prefix + "7", 1, prefix.size() + 1},
      {"a " + prefix + "12", 1, 0},  // more digits than the map's numbers have
      {"a " + prefix + "12", 2, prefix.size() + 2},
      {prefix + "1]", 1, 0},  // complete
      {"[REDX", 1, 0},
      {"[REDACTED_SECRET_x", 1, 0},
      {"[[RED", 1, 4},  // the last "[" starts it
      {prefix + "1] then [REDAC", 1, 6},
      {"a [RED", 0, 0},  // an empty map has nothing to grow into
      {"", 1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unfinished_placeholder_size(c.text, c.max_digits), c.held) << c.text << " / " << c.max_digits;
  }
  // Every proper start of a placeholder is held whole.
  const std::string full = prefix + "42]";
  for (std::size_t n = 1; n < full.size(); ++n) {
    EXPECT_EQ(unfinished_placeholder_size("x" + full.substr(0, n), 2), n) << n;
  }
}

}  // namespace
}  // namespace guardrail::redaction_map
