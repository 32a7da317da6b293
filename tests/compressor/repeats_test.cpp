#include "compressor/repeats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "compressor/blocks.hpp"

namespace compressor {
namespace {

using models::anthropic::AnthropicTurn;
using models::anthropic::MessagesRequest;
using models::openai::ChatCompletionRequest;
using models::openai::ChatMessage;

ChatMessage message(std::string role, json::Value content) {
  ChatMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

json::Value text_part(const std::string& text) { return {{"type", "text"}, {"text", text}}; }

// The texts as the user messages of one chat request, as they leave it. What the pass
// says it took off the request's text is what it took.
std::vector<std::string> compressed(const std::vector<std::string>& texts) {
  ChatCompletionRequest request;
  for (const auto& t : texts) request.messages.push_back(message("user", t));
  const auto size_before = static_cast<std::int64_t>(request.serialize().size());
  const std::int64_t grown = compress_chat_request(request);
  EXPECT_EQ(static_cast<std::int64_t>(request.serialize().size()) - grown, size_before);
  std::vector<std::string> out;
  for (const auto& m : request.messages) out.push_back(m.content.get<std::string>());
  return out;
}

// "block {from}" to "block {to - 1}", a blank line between each.
std::string numbered_blocks(int from, int to) {
  std::string text;
  for (int i = from; i < to; ++i)
    text.append(i == from ? "" : "\n\n").append("block ").append(std::to_string(i));
  return text;
}

struct TextsCase {
  const char* name;
  std::vector<std::string> texts;     // in one request, in order
  std::vector<std::string> expected;  // what each becomes
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const TextsCase& c, std::ostream* os) { *os << c.name; }

class CompressTexts : public ::testing::TestWithParam<TextsCase> {};

TEST_P(CompressTexts, ComparesEachTextWithTheOneBeforeIt) {
  EXPECT_EQ(compressed(GetParam().texts), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Compressor, CompressTexts,
    ::testing::Values(
        TextsCase{"FirstTextUntouched", {"a\n\na"}, {"a\n\na"}},
        TextsCase{"MiddleBlockDropped", {"B", "A\n\nB\n\nC"}, {"B", "A\n\nC"}},
        // Every block would go: the text goes as it came, so no text leaves empty.
        TextsCase{"RepeatedTextKeptWhole", {"Try again", "Try again"}, {"Try again", "Try again"}},
        TextsCase{"RepeatedBlocksOnlyKeptWhole", {"A\n\nB", "B\n\n\nA"}, {"A\n\nB", "B\n\n\nA"}},
        TextsCase{"WhiteSpaceOnlyRepeatedKept", {" \t ", " \t "}, {" \t ", " \t "}},
        TextsCase{"AllNewKeptByteForByte", {"zzz", "a\n<b>\n\n\n\nc  \n"}, {"zzz", "a\n<b>\n\n\n\nc  \n"}},
        TextsCase{"RejoinedFromTrimmedBlocks",
                  {"B", "  A\n<t>x</t>\n\n\n\nB\n===\nC "},
                  {"B", "A\n\n<t>x</t>\n\n===\nC"}},
        TextsCase{
            "BareClosingFenceDropped", {"```py\nx\n```", "```js\ny\n```"}, {"```py\nx\n```", "```js\ny"}},
        TextsCase{"CrLfTextIsOneBlock",
                  {"a\r\n\r\nb", "a\r\n\r\nb\r\n\r\nc"},
                  {"a\r\n\r\nb", "a\r\n\r\nb\r\n\r\nc"}},
        TextsCase{"EmptyTextLeavesTheEarlierTextInPlace", {"A", "", "A\n\nB"}, {"A", "", "B"}},
        TextsCase{"DuplicateWithinTextSurvives", {"X", "A\n\nA"}, {"X", "A\n\nA"}},
        TextsCase{"DuplicateAlsoInEarlierDroppedTwice", {"A", "A\n\nB\n\nA"}, {"A", "B"}},
        TextsCase{"OnlyTheTextJustBeforeCounts", {"A", "B", "A\n\nB"}, {"A", "B", "A"}},
        // The next text is compared with all blocks of this one, dropped ones included:
        // their copies stand earlier still.
        TextsCase{
            "DroppedBlocksCountForTheNextText", {"B", "A\n\nB\n\nC", "A\n\nC\n\nD"}, {"B", "A\n\nC", "D"}},
        TextsCase{"TextKeptWholeCountsForTheNextText", {"A", "A", "A\n\nB"}, {"A", "A", "B"}},
        TextsCase{"ManyBlocks",
                  {numbered_blocks(0, 3000), numbered_blocks(1000, 4000)},
                  {numbered_blocks(0, 3000), numbered_blocks(3000, 4000)}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(CompressRequests, NothingIsRememberedBetweenRequests) {
  // A retried request, and turn 2 of a chat without a system prompt.
  const std::vector<std::string> turn1 = {"What is 2+2?\n\nAnswer briefly."};
  for (int attempt = 0; attempt < 2; ++attempt) EXPECT_EQ(compressed(turn1), turn1) << attempt;
  const std::vector<std::string> turn2 = {"What is 2+2?\n\nAnswer briefly.", "And 3+3?\n\nAnswer briefly."};
  EXPECT_EQ(compressed(turn2), (std::vector<std::string>{turn2[0], "And 3+3?"}));
  // A large request, then one whose first text repeats its last.
  const std::string big = numbered_blocks(0, 20000) + "\n<tag>\nend";
  EXPECT_EQ(compressed({big, big + "\n\nmore"}).back(), "more");
  EXPECT_EQ(compressed({"<tag>\nend"}), (std::vector<std::string>{"<tag>\nend"}));
}

// A dropped block always keeps a copy the model reads earlier in the request, and a text
// leaves either as it came or as some of its blocks joined by blank lines, never empty.
TEST(CompressRequests, EveryDroppedBlockHasASurvivingCopyEarlier) {
  std::mt19937 random(7);
  const std::vector<std::string> pool = {"A", "B", "C", "<x>\nD", "```\nE\n```", "F\n===\nG", " "};
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> texts(random() % 6 + 1);
    for (auto& t : texts) {
      for (unsigned n = random() % 4; n > 0; --n) t.append(pool[random() % pool.size()]).append("\n\n");
    }
    const auto out = compressed(texts);
    std::vector<std::string> read;  // blocks of the texts as they left, in order
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const auto before = split_blocks(texts[i]);
      const auto after = split_blocks(out[i]);
      ASSERT_EQ(out[i].empty(), texts[i].empty()) << round;
      if (out[i] != texts[i]) {
        std::string joined;
        for (const auto& b : after) joined.append(joined.empty() ? "" : "\n\n").append(b);
        ASSERT_EQ(out[i], joined) << round;
        ASSERT_LT(after.size(), before.size()) << round;
      }
      for (const auto& b : before) {
        const bool kept = std::find(after.begin(), after.end(), b) != after.end();
        const bool earlier = std::find(read.begin(), read.end(), b) != read.end();
        ASSERT_TRUE(kept || earlier) << "round " << round << ", text " << i << ", block " << b;
      }
      read.insert(read.end(), after.begin(), after.end());
    }
  }
}

TEST(CompressRequests, ChatTextsAreComparedInOrderSkippingOtherRoles) {
  ChatCompletionRequest request;
  request.messages = {message("system", "p\n\ns"),    message("user", "s\n\nu"),
                      message("assistant", "u\n\nx"), message("user", "u\n\nv"),
                      message("System", "v\n\nw"),    message("tool", "w"),
                      message("User", "w\n\nv")};
  compress_chat_request(request);
  std::vector<json::Value> got;
  for (const auto& m : request.messages) got.push_back(m.content);
  // Only "user" and "system", spelled exactly so, are compared or compared with.
  EXPECT_EQ(got, (std::vector<json::Value>{"p\n\ns", "u", "u\n\nx", "v", "v\n\nw", "w", "w\n\nv"}));
}

TEST(CompressRequests, EveryTextPartIsATextOfItsOwn) {
  json::Value parts = json::Value::array();
  parts.push_back(text_part("a\n\nb"));
  parts.push_back({{"type", "image_url"}, {"text", "b\n\nz"}});  // not a text part
  parts.push_back({{"type", "text"}, {"text", 5}});
  parts.push_back("b");
  parts.push_back(text_part(""));  // leaves the earlier text in place
  parts.push_back(text_part("b\n\nc"));
  parts.push_back(text_part("c"));  // would leave empty
  ChatCompletionRequest request;
  request.messages = {message("user", parts)};
  compress_chat_request(request);

  json::Value expected = parts;
  expected[5]["text"] = "c";
  EXPECT_EQ(request.messages[0].content, expected);
}

TEST(CompressRequests, OtherContentKindsAreLeftAloneAndNotComparedWith) {
  json::Value object = {{"text", "keep"}, {"type", "text"}};
  ChatCompletionRequest request;
  request.messages = {message("user", "keep\n\none"), message("user", nullptr), message("user", object),
                      message("system", 7), message("user", "keep\n\ntwo")};
  const auto before = request.messages;
  compress_chat_request(request);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(request.messages[i].content, before[i].content) << i;
  EXPECT_EQ(request.messages[4].content, "two");
}

TEST(CompressRequests, MessagesRequestTakesSystemThenUserTurns) {
  MessagesRequest request;
  request.system = json::Value::array({text_part("p\n\nsys")});
  request.messages = {AnthropicTurn{"user", "sys\n\nu"}, AnthropicTurn{"assistant", "u\n\nx"},
                      AnthropicTurn{"user", "u\n\nv"}, AnthropicTurn{"system", "v\n\nw"}};
  compress_messages_request(request);
  EXPECT_EQ(request.system, json::Value::array({text_part("p\n\nsys")}));
  EXPECT_EQ(request.messages[0].content, "u");
  EXPECT_EQ(request.messages[1].content, "u\n\nx");
  EXPECT_EQ(request.messages[2].content, "v");
  EXPECT_EQ(request.messages[3].content, "v\n\nw");  // only "user" turns are processed
}

TEST(CompressRequests, MessagesRequestWithoutSystemStartsWithTheFirstUserTurn) {
  MessagesRequest request;
  request.messages = {AnthropicTurn{"user", "p\n\nq"}, AnthropicTurn{"user", "p\n\nr"}};
  compress_messages_request(request);
  EXPECT_FALSE(request.system.has_value());
  EXPECT_EQ(request.messages[0].content, "p\n\nq");
  EXPECT_EQ(request.messages[1].content, "r");
}

}  // namespace
}  // namespace compressor
