#include "guardrail/redactor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace guardrail::redactor {
namespace {

using redaction_map::RedactionMap;
using redaction_map::restore_text_counted;

constexpr const char* kAws = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* kOpenAi = "sk-abcdefghij0123456789";                // 20 after the prefix
constexpr const char* kAnthropic = "sk-ant-api03-abcdefghij0123456789";  // 24 after "sk-ant-"

struct PatternCase {
  const char* name;
  std::string text;
  std::string redacted;                // with placeholders
  std::vector<std::string> originals;  // matched texts, by placeholder number
};

void PrintTo(const PatternCase& c, std::ostream* os) { *os << c.name; }

class PatternTable : public ::testing::TestWithParam<PatternCase> {};

TEST_P(PatternTable, RedactsExactlyTheMatchedStretches) {
  const PatternCase& c = GetParam();
  RedactionMap map;
  EXPECT_EQ(redact_text(c.text, map), c.redacted);
  for (std::size_t i = 0; i < c.originals.size(); ++i) {
    const std::string placeholder = "[REDACTED_SECRET_" + std::to_string(i + 1) + "]";
    EXPECT_EQ(restore_text_counted(placeholder, map).text, c.originals[i]) << placeholder;
  }
  EXPECT_EQ(map.is_empty(), c.originals.empty());
}

std::string u8(const char8_t* s) { return reinterpret_cast<const char*>(s); }

INSTANTIATE_TEST_SUITE_P(
    Patterns, PatternTable,
    ::testing::Values(
        // Access-key identifier: exactly 16 upper-case letters or digits after the prefix.
        PatternCase{"aws", std::string("id ") + kAws + " end", "id [REDACTED_SECRET_1] end", {kAws}},
        PatternCase{"aws_longer_run_keeps_tail", std::string(kAws) + "X", "[REDACTED_SECRET_1]X", {kAws}},
        PatternCase{"aws_15_chars", "AKIAIOSFODNN7EXAMPL", "AKIAIOSFODNN7EXAMPL", {}},
        PatternCase{"aws_lower_case_prefix", "akiaIOSFODNN7EXAMPLE", "akiaIOSFODNN7EXAMPLE", {}},
        // Key assignment: the key word and both quotes belong to the match.
        PatternCase{"assignment_quoted", "api_key = 'abc123def4' rest", "[REDACTED_SECRET_1] rest",
                    {"api_key = 'abc123def4'"}},
        PatternCase{"assignment_double_quoted", "token:\"abcdefgh\"", "[REDACTED_SECRET_1]", {"token:\"abcdefgh\""}},
        PatternCase{"assignment_hyphen_mixed_case", "SeCrEt-KeY: abcdefgh", "[REDACTED_SECRET_1]",
                    {"SeCrEt-KeY: abcdefgh"}},
        PatternCase{"assignment_no_separator_word", "APIKEY=abcdefgh", "[REDACTED_SECRET_1]", {"APIKEY=abcdefgh"}},
        PatternCase{"assignment_value_7_chars", "token=abc1234", "token=abc1234", {}},
        PatternCase{"assignment_double_separator", "api__key=abcdefgh", "api__key=abcdefgh", {}},
        PatternCase{"assignment_value_stops_at_quote", "token='abcdefgh'x'", "[REDACTED_SECRET_1]x'",
                    {"token='abcdefgh'"}},
        // Unicode white space around the separator; none inside the value.
        PatternCase{"assignment_unicode_space",
                    u8(u8"token\u00A0=\u3000abcdefgh\u2003tail"),
                    u8(u8"[REDACTED_SECRET_1]\u2003tail"),
                    {u8(u8"token\u00A0=\u3000abcdefgh")}},
        PatternCase{"assignment_line_separator_ends_value", u8(u8"token=abcd\u2028efgh"),
                    u8(u8"token=abcd\u2028efgh"), {}},
        // Counts are in characters, not bytes.
        PatternCase{"assignment_8_two_byte_chars", u8(u8"token=éééééééé"), "[REDACTED_SECRET_1]",
                    {u8(u8"token=éééééééé")}},
        PatternCase{"assignment_7_two_byte_chars", u8(u8"token=ééééééé"), u8(u8"token=ééééééé"), {}},
        // Simple case folding: the Kelvin sign folds to k.
        PatternCase{"assignment_kelvin_sign", u8(u8"to\u212Aen=abcdefgh"), "[REDACTED_SECRET_1]",
                    {u8(u8"to\u212Aen=abcdefgh")}},
        // OpenAI-style keys: at least 20 letters or digits after the prefix.
        PatternCase{"openai", std::string("use ") + kOpenAi, "use [REDACTED_SECRET_1]", {kOpenAi}},
        PatternCase{"openai_19_chars", "sk-abcdefghij012345678", "sk-abcdefghij012345678", {}},
        // A word and a hyphen after the prefix is neither key form...
        PatternCase{"sk_word_key", "sk-proj-abcdefghij0123456789", "sk-proj-abcdefghij0123456789", {}},
        // ...unless it stands in an assignment.
        PatternCase{"sk_word_key_in_assignment", "api_key=sk-proj-abcdefghij0123456789", "[REDACTED_SECRET_1]",
                    {"api_key=sk-proj-abcdefghij0123456789"}},
        PatternCase{"anthropic", std::string(kAnthropic) + " ok", "[REDACTED_SECRET_1] ok", {kAnthropic}},
        PatternCase{"anthropic_19_chars", "sk-ant-abcdefghij012345678", "sk-ant-abcdefghij012345678", {}},
        // Pattern order decides numbers: the access key (pattern 1) before the Anthropic key (pattern 4).
        PatternCase{"numbers_follow_pattern_order", std::string(kAnthropic) + " " + kAws,
                    "[REDACTED_SECRET_2] [REDACTED_SECRET_1]", {kAws, kAnthropic}},
        PatternCase{"same_text_same_number", std::string(kAws) + " " + kOpenAi + " " + kAws,
                    "[REDACTED_SECRET_1] [REDACTED_SECRET_2] [REDACTED_SECRET_1]", {kAws, kOpenAi}},
        PatternCase{"nothing", "plain text, token = short", "plain text, token = short", {}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(RedactText, AssignmentOverAnEarlierPlaceholderNestsAndRestoresFully) {
  RedactionMap map;
  const std::string text = std::string("token=") + kAws;
  EXPECT_EQ(redact_text(text, map), "[REDACTED_SECRET_2]");

  auto restored = restore_text_counted("say [REDACTED_SECRET_2]!", map);
  EXPECT_EQ(restored.text, "say " + text + "!");
  EXPECT_EQ(restored.count, 2u);
}

TEST(RedactChatRequest, NumbersAcrossMessagesAndLeavesOtherFieldsAlone) {
  models::openai::ChatCompletionRequest request;
  request.model = "m1";
  request.stream = true;
  request.messages.push_back({"system", std::string("sys ") + kOpenAi, std::nullopt, std::nullopt, std::nullopt});
  request.messages.push_back(
      {"user", std::string("a ") + kAnthropic + " b " + kAws, std::string(kAws), std::nullopt, std::nullopt});
  request.messages.push_back({"assistant", nullptr, std::nullopt,
                              json::Value::parse(std::string(R"([{"arguments":")") + kAws + R"("}])"),
                              std::string("call_") + kAws});
  request.messages.push_back({"tool", std::string("again ") + kOpenAi, std::nullopt, std::nullopt, std::nullopt});

  const auto tool_calls = request.messages[2].tool_calls;
  auto [out, map] = redact_chat_request(std::move(request));

  ASSERT_EQ(out.messages.size(), 4u);
  EXPECT_EQ(out.model, "m1");
  EXPECT_TRUE(out.stream);
  EXPECT_EQ(out.messages[0].content, "sys [REDACTED_SECRET_1]");
  EXPECT_EQ(out.messages[1].content, "a [REDACTED_SECRET_3] b [REDACTED_SECRET_2]");
  EXPECT_EQ(out.messages[1].name, std::optional<std::string>(kAws));
  EXPECT_TRUE(out.messages[2].content.is_null());
  EXPECT_EQ(out.messages[2].tool_calls, tool_calls);
  EXPECT_EQ(out.messages[2].tool_call_id, std::string("call_") + kAws);
  EXPECT_EQ(out.messages[3].content, "again [REDACTED_SECRET_1]");

  auto restored = restore_text_counted("[REDACTED_SECRET_1][REDACTED_SECRET_2][REDACTED_SECRET_3]", *map);
  EXPECT_EQ(restored.text, std::string(kOpenAi) + kAws + kAnthropic);
}

TEST(RedactChatRequest, NothingMatchedGivesAnEmptyMapAndTheSameContents) {
  models::openai::ChatCompletionRequest request;
  request.model = "m";
  request.messages.push_back({"user", "hello", std::nullopt, std::nullopt, std::nullopt});
  request.messages.push_back(
      {"user", json::Value::parse(R"([{"type":"text","text":"hi"}])"), std::nullopt, std::nullopt, std::nullopt});
  const auto before = request.messages;

  auto [out, map] = redact_chat_request(std::move(request));
  ASSERT_NE(map, nullptr);
  EXPECT_TRUE(map->is_empty());
  ASSERT_EQ(out.messages.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(out.messages[i].content, before[i].content);
}

TEST(RedactMessagesRequest, SystemComesFirstThenTurns) {
  models::anthropic::MessagesRequest request;
  request.model = "claude";
  request.max_tokens = 64;
  request.system = json::Value::parse(std::string(R"([{"type":"text","text":"k )") + kOpenAi + R"("}])");
  request.messages.push_back({"user", std::string(kAws)});
  request.messages.push_back({"assistant", std::string(kOpenAi)});

  auto [out, map] = redact_messages_request(std::move(request));
  EXPECT_EQ(out.system, json::Value::parse(R"([{"type":"text","text":"k [REDACTED_SECRET_1]"}])"));
  EXPECT_EQ(out.messages[0].content, "[REDACTED_SECRET_2]");
  EXPECT_EQ(out.messages[1].content, "[REDACTED_SECRET_1]");
  EXPECT_EQ(out.max_tokens, 64u);
  EXPECT_EQ(out.model, "claude");
}

TEST(RedactMessagesRequest, NullOrAbsentSystemStaysAsItCame) {
  for (bool sent : {false, true}) {
    models::anthropic::MessagesRequest request;
    request.model = "claude";
    if (sent) request.system = nullptr;
    request.messages.push_back({"user", std::string(kAws)});

    auto [out, map] = redact_messages_request(std::move(request));
    EXPECT_EQ(out.system, sent ? std::optional<json::Value>(nullptr) : std::nullopt);
    EXPECT_EQ(out.messages[0].content, "[REDACTED_SECRET_1]");
  }
}

}  // namespace
}  // namespace guardrail::redactor
