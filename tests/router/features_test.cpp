// Redaction and prompt compression through the real server and a fake upstream.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/read.hpp"
#include "models/anthropic.hpp"
#include "models/openai.hpp"
#include "optimizer/cache_matrix.hpp"
#include "support/fake_upstream.hpp"
#include "support/raw_http.hpp"
#include "support/test_app.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::body_of;
using testing_support::dechunk;
using testing_support::FakeResponse;
using testing_support::FakeUpstream;
using testing_support::header_of;
using testing_support::raw_exchange;

std::string post(std::string_view body, std::string_view key = "k1") {
  return testing_support::json_post("/v1/chat/completions", body, "x-api-key: " + std::string(key) + "\r\n");
}

std::string chat(std::string_view text, bool stream) {
  nlohmann::json j = {{"model", "m"}, {"stream", stream}, {"messages", {{{"role", "user"}, {"content", text}}}}};
  return j.dump();
}

std::string upstream_text(const testing_support::ReceivedRequest& r) {
  return nlohmann::json::parse(r.body)["messages"][0]["content"];
}

// An answer that echoes a placeholder in a content delta.
FakeResponse echo_stream(std::string_view text) {
  FakeResponse r;
  r.framing = FakeResponse::Framing::Chunked;
  nlohmann::json delta = {{"choices", {{{"delta", {{"content", text}}}}}}};
  r.piece("data: " + delta.dump() + "\n\n").piece("data: [DONE]\n\n");
  return r;
}

const std::string kSecretA = "sk-AAAAAAAAAAAAAAAAAAAAAAAA";
const std::string kSecretB = "sk-BBBBBBBBBBBBBBBBBBBBBBBB";

class Features : public ::testing::Test {
 protected:
  config::Config base() {
    config::Config c;
    c.upstream_url = upstream_.url();
    c.cache_hit_delay = {};
    c.enable_compression = false;
    return c;
  }
  FakeUpstream upstream_;
};

TEST_F(Features, SecretsStayHomeAndComeBackInTheStream) {
  testing_support::TestApp app(base());
  upstream_.push(echo_stream("you said [REDACTED_SECRET_1]"));
  auto r = raw_exchange(app.api_port(), post(chat("use " + kSecretA, true)));
  EXPECT_EQ(upstream_text(upstream_.requests().at(0)), "use [REDACTED_SECRET_1]");
  EXPECT_NE(dechunk(body_of(r)).find("you said " + kSecretA), std::string::npos) << body_of(r);
  EXPECT_EQ(app.metrics().redaction_restores_total().get(), 1.0);
  ASSERT_TRUE(app.wait_for_rows(1));

  // Another secret at the same place gives the same key; the replay restores the new one.
  auto hit = raw_exchange(app.api_port(), post(chat("use " + kSecretB, true)));
  EXPECT_EQ(header_of(hit, "x-quorvanel-cache"), "HIT");
  auto text = dechunk(body_of(hit));
  EXPECT_NE(text.find("you said " + kSecretB), std::string::npos) << text;
  EXPECT_EQ(text.find(kSecretA), std::string::npos);
  EXPECT_EQ(upstream_.requests().size(), 1u);
}

// What the restorer gave back in tool calls and tool input comes home again in the next
// turn, and tool output holds an agent's secrets most often: none of it may go upstream.
// A thinking block is signed, so nothing is restored into it either.
TEST_F(Features, SecretsInToolTrafficStayHomeAndThinkingIsNotRestored) {
  testing_support::TestApp app(base());
  auto event = [](const nlohmann::json& data) {
    return "event: " + data["type"].get<std::string>() + "\ndata: " + data.dump() + "\n\n";
  };
  auto delta = [](int index, const char* type, const char* member) {
    return nlohmann::json{{"type", "content_block_delta"},
                          {"index", index},
                          {"delta", {{"type", type}, {member, "[REDACTED_SECRET_1]"}}}};
  };
  FakeResponse answer;
  answer.framing = FakeResponse::Framing::Chunked;
  answer.piece(event(delta(0, "thinking_delta", "thinking")))
      .piece(event({{"type", "content_block_stop"}, {"index", 0}}))
      .piece(event(delta(1, "text_delta", "text")))
      .piece(event({{"type", "content_block_stop"}, {"index", 1}}))
      .piece(event({{"type", "message_stop"}}));
  upstream_.push(answer);
  upstream_.set_handler([](const auto&) { return FakeResponse::with_body(200, "ok"); });

  const nlohmann::json tool_use = {{"type", "tool_use"}, {"id", "t1"}, {"name", "sh"},
                                   {"input", {{"cmd", {"export", "KEY=" + kSecretA}}}}};
  const nlohmann::json tool_result = {{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "KEY=" + kSecretA}};
  const nlohmann::json messages = {
      {"model", "c"},
      {"stream", true},
      {"messages",
       {{{"role", "user"}, {"content", "Read .env"}},
        {{"role", "assistant"}, {"content", {tool_use}}},
        {{"role", "user"}, {"content", {tool_result}}}}}};
  auto r = raw_exchange(app.api_port(), testing_support::json_post("/v1/messages", messages.dump()));

  const nlohmann::json call = {{"id", "c1"}, {"type", "function"},
                               {"function", {{"name", "sh"}, {"arguments", nlohmann::json{{"key", kSecretB}}.dump()}}}};
  const nlohmann::json chat = {
      {"model", "m"},
      {"messages",
       {{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {call}}},
        {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "KEY=" + kSecretB}}}},
      {"prediction", {{"type", "content"}, {"content", "KEY=" + kSecretB}}}};
  raw_exchange(app.api_port(), post(chat.dump()));

  ASSERT_EQ(upstream_.requests().size(), 2u);
  for (const auto& sent : upstream_.requests()) {
    EXPECT_EQ(sent.body.find(kSecretA), std::string::npos) << sent.body;
    EXPECT_EQ(sent.body.find(kSecretB), std::string::npos) << sent.body;
  }
  const std::string stream = dechunk(body_of(r));
  EXPECT_NE(stream.find(R"("thinking":"[REDACTED_SECRET_1]")"), std::string::npos) << stream;
  EXPECT_NE(stream.find(R"("text":")" + kSecretA + "\""), std::string::npos) << stream;
}

TEST_F(Features, BufferedAnswersKeepPlaceholdersAndRedactionOffSendsTextAsIs) {
  {
    testing_support::TestApp app(base());
    upstream_.push(FakeResponse::with_body(200, "echo [REDACTED_SECRET_1]"));
    auto r = raw_exchange(app.api_port(), post(chat("use " + kSecretA, false)));
    EXPECT_EQ(body_of(r), "echo [REDACTED_SECRET_1]");
  }
  config::Config off = base();
  off.enable_redaction = false;
  testing_support::TestApp app(off);
  upstream_.push(FakeResponse::with_body(200, "ok"));
  raw_exchange(app.api_port(), post(chat("use " + kSecretA, false)));
  EXPECT_EQ(upstream_text(upstream_.requests().back()), "use " + kSecretA);
}

// Upstreams read only the request in front of them: a retry, and a later turn, must reach
// them with every question whole. Only a block that an earlier text of the same request
// already holds is dropped, and no text is emptied.
TEST_F(Features, RepeatedBlocksAreLookedForWithinOneRequest) {
  config::Config c = base();
  c.enable_compression = true;
  testing_support::TestApp app(c);
  upstream_.set_handler([](const auto&) { return FakeResponse::with_body(200, "ok"); });
  for (const char* route : {"/v1/chat/completions", "/v1/messages"}) {
    auto send = [&](const std::vector<std::pair<std::string, std::string>>& turns) {
      nlohmann::json body = {{"model", "m"}, {"max_tokens", 64}, {"messages", nlohmann::json::array()}};
      for (const auto& [role, text] : turns) body["messages"].push_back({{"role", role}, {"content", text}});
      const auto before = upstream_.requests().size();
      raw_exchange(app.api_port(), testing_support::json_post(route, body.dump(), "x-api-key: k1\r\n"));
      EXPECT_EQ(upstream_.requests().size(), before + 1) << route;
      const auto sent = nlohmann::json::parse(upstream_.requests().back().body);
      std::vector<std::string> got;
      for (const auto& m : sent["messages"]) got.push_back(m["content"]);
      return got;
    };
    using Texts = std::vector<std::string>;
    const std::string question = "What is 2+2?\n\nAnswer briefly.";
    // The first attempt and its retry.
    for (int attempt = 0; attempt < 2; ++attempt) EXPECT_EQ(send({{"user", question}}), Texts{question}) << route;
    // Turn 2 without a system prompt.
    EXPECT_EQ(send({{"user", question}, {"assistant", "4"}, {"user", "And 3+3?\n\nAnswer briefly."}}),
              (Texts{question, "4", "And 3+3?"}))
        << route;
    // A message repeated whole is sent whole.
    EXPECT_EQ(send({{"user", "Try again"}, {"assistant", "No"}, {"user", "Try again"}}),
              (Texts{"Try again", "No", "Try again"}))
        << route;
  }
}

// Redaction and block removal work on the texts of the conversation; members the
// model does not name go upstream as the client wrote them.
TEST_F(Features, OtherMembersPassRedactionAndCompressionUntouched) {
  config::Config c = base();
  c.enable_compression = true;
  testing_support::TestApp app(c);
  upstream_.set_handler([](const auto&) { return FakeResponse::with_body(200, "ok"); });
  const std::string text = "Alpha block\n\nuse " + kSecretA;
  const nlohmann::json tools = {{{"type", "function"}, {"function", {{"name", "f"}, {"description", text}}}}};
  auto request = [&](std::string_view content) {
    nlohmann::json j = {{"model", "m"},
                        {"messages",
                         {{{"role", "user"}, {"content", content}, {"x-note", text}},
                          {{"role", "user"}, {"content", "Alpha block\n\nBeta block"}, {"x-note", text}}}},
                        {"tools", tools},
                        {"metadata", {{"user_id", "api_key=" + kSecretB}}}};
    return j.dump();
  };
  raw_exchange(app.api_port(), post(request(text)));
  auto got = upstream_.requests();
  ASSERT_EQ(got.size(), 1u);
  auto sent = nlohmann::json::parse(got[0].body);
  EXPECT_EQ(sent["tools"], tools);
  EXPECT_EQ(sent["metadata"]["user_id"], "api_key=" + kSecretB);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(sent["messages"][i]["x-note"], text);
  EXPECT_EQ(sent["messages"][0]["content"], "Alpha block\n\nuse [REDACTED_SECRET_1]");
  EXPECT_EQ(sent["messages"][1]["content"], "Beta block");
}

// The request size metric counts the request as the client wrote it (after reordering),
// however much redaction and block removal changed what goes upstream: placeholders
// for secrets next to escaped bytes, a quote taken in by a key assignment, tool-call
// arguments written anew, dropped blocks; on a miss and on the hit after it.
TEST_F(Features, RequestSizeIsTheRequestBeforeRedactionAndBlockRemoval) {
  config::Config c = base();
  c.enable_compression = true;
  testing_support::TestApp app(c);
  const std::string code = "fn main() {\n\t\"quoted\\\\\" \x01\n}";
  const std::string escaped_text = "see \"" + kSecretA + "\"\n\tand api_key = \"" + kSecretB + "\" \x02";
  const nlohmann::json call = {
      {"id", "c1"},
      {"type", "function"},
      {"function", {{"name", "sh"}, {"arguments", "{ \"key\" : \"" + kSecretB + "\",\n \"n\": \"\\u00e9\\n\" }"}}}};
  const nlohmann::json chat_body = {
      {"model", "m"},
      {"stream", true},
      {"messages",
       {{{"role", "system"}, {"content", code + "\n\nKeep it short."}},
        {{"role", "user"}, {"content", code + "\n\n" + escaped_text}},
        {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {call}}},
        {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "ok"}},
        {{"role", "user"}, {"content", {{{"type", "text"}, {"text", "Keep it short.\n\nNo " + kSecretA}}}}}}}};
  const nlohmann::json tool_use = {{"type", "tool_use"}, {"id", "t1"}, {"name", "sh"},
                                   {"input", {{"cmd", {"export", "TOKEN=\"" + kSecretA + "\""}}}}};
  const nlohmann::json messages_body = {
      {"model", "c"},
      {"stream", true},
      {"max_tokens", 64},
      {"system", {{{"type", "text"}, {"text", code + "\n\n" + escaped_text}}}},
      {"messages",
       {{{"role", "user"}, {"content", code + "\n\nWhat now?"}},
        {{"role", "assistant"}, {"content", {tool_use}}},
        {{"role", "user"}, {"content", {{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", escaped_text}}}}}}}};
  struct Case {
    const char* route;
    const char* provider;
    std::string body;
    std::size_t size;  // of the request as it came, written as the proxy writes it
  };
  auto chat_request = models::openai::ChatCompletionRequest::deserialize(*json::read(chat_body.dump()));
  ASSERT_TRUE(chat_request);
  optimizer::enforce_cache_matrix(*chat_request);
  auto messages_request = models::anthropic::MessagesRequest::deserialize(*json::read(messages_body.dump()));
  ASSERT_TRUE(messages_request);
  const Case cases[] = {
      {"/v1/chat/completions", "openai", chat_body.dump(), chat_request->serialize().size()},
      {"/v1/messages", "anthropic", messages_body.dump(), messages_request->serialize().size()},
  };
  upstream_.set_handler([](const testing_support::ReceivedRequest& r) {
    if (r.target.find("/v1/messages") == std::string::npos) return echo_stream("done");
    FakeResponse answer;
    answer.framing = FakeResponse::Framing::Chunked;
    answer.piece("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
    return answer;
  });
  for (const auto& t : cases) {
    const auto before = upstream_.requests().size();
    auto miss = raw_exchange(app.api_port(), testing_support::json_post(t.route, t.body, "x-api-key: k1\r\n"));
    ASSERT_EQ(upstream_.requests().size(), before + 1) << t.route;
    const std::string sent = upstream_.requests().back().body;
    EXPECT_EQ(sent.find(kSecretA), std::string::npos) << sent;
    EXPECT_EQ(sent.find(kSecretB), std::string::npos) << sent;
    EXPECT_NE(sent.size(), t.size) << "the request went upstream unchanged: " << sent;
    ASSERT_TRUE(app.wait_for_rows(before + 1));
    auto hit = raw_exchange(app.api_port(), testing_support::json_post(t.route, t.body, "x-api-key: k1\r\n"));
    EXPECT_EQ(header_of(hit, "x-quorvanel-cache"), "HIT") << t.route;
    auto& sizes = app.metrics().request_body_bytes().with_label_values({t.provider});
    EXPECT_EQ(sizes.cumulative_counts().back(), 2u) << t.route;
    EXPECT_EQ(sizes.sum(), 2.0 * static_cast<double>(t.size)) << t.route;
  }
}

}  // namespace
