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

struct PayloadCase {
  const char* name;
  bool anthropic;
  const char* payload;
  const char* expected;
  std::uint64_t count;
};

void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.name; }

class RestorePayload : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(RestorePayload, RestoresOnlyTheTextDeltas) {
  const PayloadCase& c = GetParam();
  auto map = three_secrets();
  auto r = restore_payload_counted(c.payload, *map, c.anthropic);
  EXPECT_EQ(r.text, c.expected);
  EXPECT_EQ(r.count, c.count);
}

// Arrays nested depth levels, with a blank that a parse and write-back would remove.
std::string nested(std::size_t depth) { return std::string(depth, '[') + " " + std::string(depth, ']'); }

INSTANTIATE_TEST_SUITE_P(
    Payloads, RestorePayload,
    ::testing::Values(
        PayloadCase{"openai_two_choices", false,
                    R"({"choices":[{"index":0,"delta":{"content":"a [REDACTED_SECRET_1]"}},{"index":1,"delta":{"content":"[REDACTED_SECRET_2]"}}]})",
                    R"({"choices":[{"delta":{"content":"a alpha"},"index":0},{"delta":{"content":"beta"},"index":1}]})", 2},
        PayloadCase{"openai_tool_call_arguments_stay", false,
                    R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"[REDACTED_SECRET_1]"}}]}}]})",
                    R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"[REDACTED_SECRET_1]"}}]}}]})", 0},
        PayloadCase{"openai_form_ignores_anthropic_event", false,
                    R"({"type":"content_block_delta","delta":{"text":"[REDACTED_SECRET_1]"}})",
                    R"({"delta":{"text":"[REDACTED_SECRET_1]"},"type":"content_block_delta"})", 0},
        PayloadCase{"openai_odd_choices", false,
                    R"({"choices":[7,{"delta":"x"},{"delta":{"content":5}},{"delta":{"content":"[REDACTED_SECRET_3]"}}]})",
                    R"({"choices":[7,{"delta":"x"},{"delta":{"content":5}},{"delta":{"content":"gamma"}}]})", 1},
        PayloadCase{"anthropic_repeated", true,
                    R"({"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "[REDACTED_SECRET_3]=[REDACTED_SECRET_3]"}})",
                    R"({"delta":{"text":"gamma=gamma","type":"text_delta"},"index":0,"type":"content_block_delta"})", 2},
        PayloadCase{"anthropic_other_event", true,
                    R"({"type":"message_delta","delta":{"text":"[REDACTED_SECRET_1]"}})",
                    R"({"delta":{"text":"[REDACTED_SECRET_1]"},"type":"message_delta"})", 0},
        PayloadCase{"anthropic_other_delta_member", true,
                    R"({"type":"content_block_delta","delta":{"partial_json":"[REDACTED_SECRET_1]"}})",
                    R"({"delta":{"partial_json":"[REDACTED_SECRET_1]"},"type":"content_block_delta"})", 0},
        // Parsed payloads are normalised even without a placeholder.
        PayloadCase{"normalised", false, R"({ "b": 1.50, "a": "\/\u00e9" })", "{\"a\":\"/\xc3\xa9\",\"b\":1.5}", 0},
        PayloadCase{"done", false, "[DONE]", "[DONE]", 0},
        PayloadCase{"done_anthropic", true, "[DONE]", "[DONE]", 0},
        PayloadCase{"not_json", false, "hello [REDACTED_SECRET_1]", "hello [REDACTED_SECRET_1]", 0},
        PayloadCase{"trailing_text", false, R"({"choices":[]} x)", R"({"choices":[]} x)", 0},
        PayloadCase{"number_out_of_range", false, R"({"a":1e400})", R"({"a":1e400})", 0}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(RestorePayload, EmptyMapPassesThePayloadUntouched) {
  RedactionMap map;
  const std::string payload = R"({ "choices" : [ {"delta":{"content":"[REDACTED_SECRET_1]"}} ] })";
  auto r = restore_payload_counted(payload, map, false);
  EXPECT_EQ(r.text, payload);
  EXPECT_EQ(r.count, 0u);
}

TEST(RestorePayload, NestingBeyondTheReaderLimitIsLeftAlone) {
  auto map = three_secrets();
  EXPECT_EQ(restore_payload_counted(nested(127), *map, false).text, std::string(127, '[') + std::string(127, ']'));
  const std::string deep = nested(128);
  EXPECT_EQ(restore_payload_counted(deep, *map, false).text, deep);
  const std::string huge = nested(1 << 20);
  EXPECT_EQ(restore_payload_counted(huge, *map, false).text, huge);
  // Brackets inside strings do not count towards the limit.
  const std::string in_string = "[ \"" + std::string(300, '[') + "\\\"\"]";
  EXPECT_EQ(restore_payload_counted(in_string, *map, false).text, in_string.substr(0, 1) + in_string.substr(2));
}

}  // namespace
}  // namespace guardrail::redaction_map
