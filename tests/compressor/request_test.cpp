/*
 * Checks how StateTracker's chat and messages request methods feed eligible texts, in order,
 * through the same per-scope memory that compress_message uses. Each text is compressed against
 * whatever the scope last remembered, and it then becomes the new memory, so the texts of one
 * request chain together. Only the exact roles "system" and "user" take part, and only string
 * contents or "text" parts whose text is a string. Everything else passes through unchanged and
 * leaves the memory as it was.
 */
#include <gtest/gtest.h>

#include <string>

#include "compressor/state_tracker.hpp"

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

class TrackerRequest : public ::testing::Test {
 protected:
  // Whether the scope remembers exactly the blocks of text: the next text is dropped whole.
  bool remembers(const std::string& text) { return tracker_.compress_message("t", "s", text).text.empty(); }

  // Zero capacity and a zero Duration select the defaults that the capacity and expiry tests pin
  // down: 10000 scopes and an hour of idle time.
  StateTracker tracker_{0, util::Duration{}};
};

TEST_F(TrackerRequest, ChatTextsAreComparedInOrderSkippingOtherRoles) {
  (void)tracker_.compress_message("t", "s", "p");
  ChatCompletionRequest request;
  // Trace: memory "p" turns the system text into "s". The user text then meets "p\n\ns" and keeps
  // "u". The assistant is skipped, so the last user text meets "s\n\nu" and keeps "v".
  request.messages = {message("system", "p\n\ns"), message("user", "s\n\nu"), message("assistant", "u\n\nx"),
                      message("user", "u\n\nv")};
  auto out = tracker_.compress_chat_request("t", "s", std::move(request));
  ASSERT_EQ(out.messages.size(), 4u);
  EXPECT_EQ(out.messages[0].content, "s");  // against the scope's last text
  EXPECT_EQ(out.messages[1].content, "u");  // against the system text
  EXPECT_EQ(out.messages[2].content, "u\n\nx");
  EXPECT_EQ(out.messages[3].content, "v");  // against the first user text, not the assistant's
  // This also shows that the memory ended as the last user text, which this call stores again.
  EXPECT_TRUE(remembers("u\n\nv"));
}

TEST_F(TrackerRequest, RolesMatchExactly) {
  (void)tracker_.compress_message("t", "s", "a");
  ChatCompletionRequest request;
  // Capitalised role names and "tool" are not processed, so none of these "a" contents is emptied
  // against the remembered "a".
  request.messages = {message("System", "a"), message("User", "a"), message("tool", "a")};
  auto out = tracker_.compress_chat_request("t", "s", std::move(request));
  for (const auto& m : out.messages) EXPECT_EQ(m.content, "a") << m.role;
  EXPECT_TRUE(remembers("a"));
}

TEST_F(TrackerRequest, EveryTextPartIsATextOfItsOwn) {
  (void)tracker_.compress_message("t", "s", "z");
  json::Value parts = json::Value::array();
  parts.push_back(text_part("a\n\nb"));
  parts.push_back({{"type", "image_url"}, {"text", "a\n\nb"}});  // not a text part
  parts.push_back({{"type", "text"}, {"text", 5}});
  parts.push_back("b");
  parts.push_back(text_part(""));  // leaves the memory alone
  parts.push_back(text_part("b\n\nc"));
  ChatCompletionRequest request;
  request.messages = {message("user", parts)};
  // Memory "z" leaves the first part whole, and that part becomes the memory "a\n\nb". The image
  // part, the number, the bare string and the empty part are passed over, so the last part meets
  // "a\n\nb" and keeps only "c".
  auto out = tracker_.compress_chat_request("t", "s", std::move(request));

  json::Value expected = parts;
  expected[5]["text"] = "c";
  EXPECT_EQ(out.messages[0].content, expected);
}

TEST_F(TrackerRequest, OtherContentKindsAreLeftAloneAndNotRemembered) {
  (void)tracker_.compress_message("t", "s", "keep");
  json::Value object = {{"text", "keep"}, {"type", "text"}};
  ChatCompletionRequest request;
  // A null content, a lone object that only looks like a text part, and a number are all outside
  // the processed kinds.
  request.messages = {message("user", nullptr), message("user", object), message("system", 7)};
  auto out = tracker_.compress_chat_request("t", "s", std::move(request));
  EXPECT_TRUE(out.messages[0].content.is_null());
  EXPECT_EQ(out.messages[1].content, object);
  EXPECT_EQ(out.messages[2].content, 7);
  EXPECT_TRUE(remembers("keep"));
}

TEST_F(TrackerRequest, MessagesRequestTakesSystemThenUserTurns) {
  (void)tracker_.compress_message("t", "s", "p");
  MessagesRequest request;
  request.system = json::Value::array({text_part("p\n\nsys")});
  // System parts come first, so "p\n\nsys" meets "p". The first user turn meets "p\n\nsys", the
  // assistant turn is skipped, and the second user turn meets "sys\n\nu".
  request.messages = {AnthropicTurn{"user", "sys\n\nu"}, AnthropicTurn{"assistant", "u\n\nx"},
                      AnthropicTurn{"user", "u\n\nv"}, AnthropicTurn{"system", "v"}};
  auto out = tracker_.compress_messages_request("t", "s", std::move(request));
  EXPECT_EQ(out.system, json::Value::array({text_part("sys")}));
  EXPECT_EQ(out.messages[0].content, "u");
  EXPECT_EQ(out.messages[1].content, "u\n\nx");
  EXPECT_EQ(out.messages[2].content, "v");
  EXPECT_EQ(out.messages[3].content, "v");  // only "user" turns are processed
}

TEST_F(TrackerRequest, MessagesRequestWithoutSystemStartsWithTheFirstUserTurn) {
  (void)tracker_.compress_message("t", "s", "p");
  MessagesRequest request;
  // With no system field, the first user turn meets the scope's earlier text "p" directly.
  request.messages = {AnthropicTurn{"user", "p\n\nq"}};
  auto out = tracker_.compress_messages_request("t", "s", std::move(request));
  EXPECT_FALSE(out.system.has_value());
  EXPECT_EQ(out.messages[0].content, "q");
}

}  // namespace
}  // namespace compressor
