#include "optimizer/cache_matrix.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace optimizer {
namespace {

using models::openai::ChatCompletionRequest;
using models::openai::ChatMessage;

// A message labelled by its name, so the result order can be read back whatever the content.
struct Msg {
  std::string label;
  std::string role;
  json::Value content;
  enum Tool { kNone, kCalls, kCallId } tool = kNone;  // a part of a tool exchange
};

struct OrderCase {
  const char* name;
  std::vector<Msg> messages;
  std::vector<std::string> order;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

const std::string kFile = "<file path=\"a.c\">int x;</file>";

std::string fenced(std::size_t total, std::string prefix = "") {
  std::string s = prefix + "```c\n";
  s.resize(total, 'x');
  return s;
}

json::Value parts(const std::string& text) {
  return json::Value::array({{{"type", "text"}, {"text", text}}});
}

class EnforceCacheMatrix : public ::testing::TestWithParam<OrderCase> {};

TEST_P(EnforceCacheMatrix, OrdersMessages) {
  const auto& c = GetParam();
  ChatCompletionRequest request;
  for (const auto& m : c.messages) {
    ChatMessage msg;
    msg.role = m.role;
    msg.content = m.content;
    msg.name = m.label;
    msg.extra["label"] = m.label;
    if (m.tool == Msg::kCalls) msg.tool_calls = json::Value::array({{{"id", "c1"}}});
    if (m.tool == Msg::kCallId) msg.tool_call_id = "c1";
    request.messages.push_back(std::move(msg));
  }
  enforce_cache_matrix(request);

  std::vector<std::string> got;
  for (const auto& m : request.messages) {
    got.push_back(m.name.value_or("?"));
    EXPECT_EQ(m.extra.at("label"), got.back()) << "message moved whole";
  }
  EXPECT_EQ(got, c.order);
}

INSTANTIATE_TEST_SUITE_P(
    Optimizer, EnforceCacheMatrix,
    ::testing::Values(
        OrderCase{"Empty", {}, {}}, OrderCase{"OneMessageUntouched", {{"A", "assistant", kFile}}, {"A"}},
        OrderCase{"SystemThenUserStays", {{"S", "system", "s"}, {"U", "user", "u"}}, {"S", "U"}},
        OrderCase{"UserThenSystemSwaps", {{"U", "user", "u"}, {"S", "system", "s"}}, {"S", "U"}},
        OrderCase{"PlainConversationStays",
                  {{"S", "system", "s"}, {"U1", "user", "u1"}, {"A", "assistant", "a"}, {"U2", "user", "u2"}},
                  {"S", "U1", "A", "U2"}},
        OrderCase{"AttachedUserStaysFirst",
                  {{"U1", "user", kFile}, {"A", "assistant", "a"}, {"U2", "user", "u2"}},
                  {"U1", "A", "U2"}},
        OrderCase{"AttachedAssistantMovesAhead",
                  {{"U1", "user", "u1"}, {"A", "assistant", kFile}, {"U2", "user", "u2"}},
                  {"A", "U1", "U2"}},
        OrderCase{"StaticSortedByContent",
                  {{"B", "user", "<file b</file>"}, {"A", "user", "<file a</file>"}, {"U", "user", "u"}},
                  {"A", "B", "U"}},
        OrderCase{"StaticTiesKeepRequestOrder",
                  {{"X", "user", kFile}, {"Y", "user", kFile}, {"Z", "assistant", kFile}, {"U", "user", "u"}},
                  {"X", "Y", "Z", "U"}},
        OrderCase{"ClosingTagMayComeFirst",
                  {{"D", "user", "d"}, {"F", "user", "</file> then <file"}, {"U", "user", "u"}},
                  {"F", "D", "U"}},
        OrderCase{"OpeningTagAloneIsDynamic",
                  {{"D", "user", "d"}, {"F", "user", "<file a.c>"}, {"U", "user", "u"}},
                  {"D", "F", "U"}},
        OrderCase{"CodeBlockOf500BytesIsDynamic",
                  {{"D", "user", "d"}, {"C", "assistant", fenced(500)}, {"U", "user", "u"}},
                  {"D", "C", "U"}},
        OrderCase{"CodeBlockOf501BytesIsStatic",
                  {{"D", "user", "d"}, {"C", "assistant", fenced(501)}, {"U", "user", "u"}},
                  {"C", "D", "U"}},
        OrderCase{"LeadingWhiteSpaceSkippedButCounted",
                  {{"D", "user", "d"}, {"C", "assistant", fenced(501, "\n \u3000")}, {"U", "user", "u"}},
                  {"C", "D", "U"}},
        OrderCase{"ArrayWithFileTagsIsStatic",
                  {{"D", "user", "d"}, {"P", "user", parts(kFile)}, {"U", "user", "u"}},
                  {"P", "D", "U"}},
        OrderCase{"ArrayNeverStaticByCodeRule",
                  {{"D", "user", "d"}, {"P", "user", parts(fenced(600))}, {"U", "user", "u"}},
                  {"D", "P", "U"}},
        OrderCase{"LastNotUserJoinsItsGroup",
                  {{"U1", "user", "u1"}, {"F", "assistant", kFile}, {"A", "assistant", "a"}},
                  {"F", "U1", "A"}},
        // A tool call and its answer keep their places, attachments or not.
        OrderCase{"ToolAnswerWithAttachmentStays",
                  {{"U", "user", "u"}, {"A", "assistant", nullptr, Msg::kCalls}, {"T", "tool", kFile, Msg::kCallId}},
                  {"U", "A", "T"}},
        OrderCase{"ToolExchangeNeverStatic",
                  {{"D", "user", "d"},
                   {"A", "assistant", kFile, Msg::kCalls},
                   {"T", "function", fenced(600), Msg::kCallId},
                   {"R", "tool", kFile},
                   {"F", "user", kFile},
                   {"U", "user", "u"}},
                  {"F", "D", "A", "T", "R", "U"}},
        OrderCase{"LastStaticAssistantSorted",
                  {{"F", "user", "<file b</file>"}, {"A", "assistant", "<file a</file>"}},
                  {"A", "F"}},
        OrderCase{"MidSystemMovesToFront",
                  {{"U1", "user", "u1"}, {"A", "assistant", "a"}, {"S", "system", "s"}, {"U2", "user", "u2"}},
                  {"S", "U1", "A", "U2"}},
        OrderCase{"CapitalSystemIsNotSystem",
                  {{"U1", "user", "u1"}, {"S", "System", "s"}, {"U2", "user", "u2"}},
                  {"U1", "S", "U2"}},
        OrderCase{"CapitalUserIsNotFinal", {{"D", "assistant", "d"}, {"U", "User", kFile}}, {"U", "D"}}),
    [](const auto& p) { return std::string(p.param.name); });

struct ContentCase {
  const char* name;
  json::Value content;
  std::string text;
};

void PrintTo(const ContentCase& c, std::ostream* os) { *os << c.name; }

class ContentString : public ::testing::TestWithParam<ContentCase> {};

TEST_P(ContentString, WritesText) { EXPECT_EQ(content_string(GetParam().content), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Optimizer, ContentString,
    ::testing::Values(ContentCase{"StringAsIs", "a \"q\"\n", "a \"q\"\n"},
                      ContentCase{"Null", nullptr, "null"},
                      ContentCase{"ObjectCompactInNameOrder", json::Value{{"b", 1}, {"a", {true, -2}}},
                                  R"({"a":[true,-2],"b":1})"},
                      ContentCase{"PartsAsWholeJson",
                                  json::Value::array({{{"type", "text"}, {"text", "hi"}}}),
                                  R"([{"text":"hi","type":"text"}])"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ByContentString, ComparesUnsignedBytesWithPrefixFirst) {
  auto msg = [](json::Value content) {
    ChatMessage m;
    m.role = "user";
    m.content = std::move(content);
    return m;
  };
  EXPECT_TRUE(by_content_string(msg("z"), msg("\u00e9")));  // 0x7A before 0xC3
  EXPECT_FALSE(by_content_string(msg("\u00e9"), msg("z")));
  EXPECT_TRUE(by_content_string(msg("ab"), msg("abc")));
  EXPECT_FALSE(by_content_string(msg("ab"), msg("ab")));
  EXPECT_TRUE(by_content_string(msg(nullptr), msg("o")));  // "null" < "o"
}

}  // namespace
}  // namespace optimizer
