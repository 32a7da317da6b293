// What the redaction of a whole request covers: every text the model reads, and nothing
// else of the body.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "guardrail/redactor.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace guardrail::redactor {
// Named: the files of one test program are compiled together.
namespace request_cases {

using redaction_map::Insert;
using redaction_map::RedactionMap;
using redaction_map::restore_in_place;
using redaction_map::restore_text_counted;

struct RequestCase {
  const char* name;
  bool messages;                     // the messages dialect, else chat
  std::string body;                  // as the client sent it
  std::string expected;              // what goes upstream, as JSON; empty: the body as it came
  std::vector<std::string> secrets;  // by placeholder number
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

json::Value read(const std::string& text) {
  auto v = json::read(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

// The request as it goes upstream, and its map. What redaction says it added to the
// request's text is what it added.
template <class Request, class Redact>
std::pair<json::Value, std::shared_ptr<RedactionMap>> redacted(const std::string& body, Redact redact) {
  auto request = Request::deserialize(read(body));
  EXPECT_TRUE(request.has_value());
  if (!request) return {};
  const auto size_before = static_cast<std::int64_t>(request->serialize().size());
  std::int64_t grown = -1;
  auto out = redact(std::move(*request), &grown);
  const std::string text = out.request.serialize();
  EXPECT_EQ(static_cast<std::int64_t>(text.size()) - grown, size_before) << text;
  return {read(text), out.map};
}

class RedactRequest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RedactRequest, CoversWhatTheModelReads) {
  const RequestCase& c = GetParam();
  auto [sent, map] = c.messages
                         ? redacted<models::anthropic::MessagesRequest>(c.body, redact_messages_request)
                         : redacted<models::openai::ChatCompletionRequest>(c.body, redact_chat_request);
  ASSERT_NE(map, nullptr);
  json::Value expected = read(c.expected.empty() ? c.body : c.expected);
  expected["stream"] = expected.value("stream", false);  // always written
  EXPECT_EQ(sent, expected);
  for (std::size_t i = 0; i < c.secrets.size(); ++i) {
    const std::string placeholder = "[REDACTED_SECRET_" + std::to_string(i + 1) + "]";
    EXPECT_EQ(restore_text_counted(placeholder, *map).text, c.secrets[i]) << placeholder;
  }
  EXPECT_EQ(
      restore_text_counted("[REDACTED_SECRET_" + std::to_string(c.secrets.size() + 1) + "]", *map).count, 0u);
}

const std::string kAws = "AKIAIOSFODNN7EXAMPLE";
const std::string kKey = "sk-abcdefghij0123456789";

INSTANTIATE_TEST_SUITE_P(
    Chat, RedactRequest,
    ::testing::Values(
        // Numbers: system, then each message's content before its tool calls, the prediction last.
        RequestCase{"tool_calls_tool_output_and_prediction",
                    false,
                    R"({"model":"m","messages":[
                      {"role":"system","content":"sys AKIAIOSFODNN7EXAMPLE"},
                      {"role":"assistant","content":"calling","tool_calls":[{"id":"c1","type":"function",
                        "function":{"name":"sh","arguments":"{\"cmd\": \"echo sk-abcdefghij0123456789\", \"n\": 1}"}}]},
                      {"role":"tool","tool_call_id":"c1","content":"sk-abcdefghij0123456789 found"},
                      {"role":"user","content":[{"type":"text","text":"token=abcdefghij"}]}],
                      "prediction":{"type":"content","content":[{"type":"text","text":"AKIAIOSFODNN7EXAMPLE and secret_key: 12345678"}]}})",
                    R"({"model":"m","stream":false,"messages":[
                      {"role":"system","content":"sys [REDACTED_SECRET_1]"},
                      {"role":"assistant","content":"calling","tool_calls":[{"id":"c1","type":"function",
                        "function":{"name":"sh","arguments":"{\"cmd\":\"echo [REDACTED_SECRET_2]\",\"n\":1}"}}]},
                      {"role":"tool","tool_call_id":"c1","content":"[REDACTED_SECRET_2] found"},
                      {"role":"user","content":[{"type":"text","text":"[REDACTED_SECRET_3]"}]}],
                      "prediction":{"type":"content","content":[{"type":"text","text":"[REDACTED_SECRET_1] and [REDACTED_SECRET_4]"}]}})",
                    {kAws, kKey, "token=abcdefghij", "secret_key: 12345678"}},
        // The strings of the arguments are read unescaped, as the model reads them.
        RequestCase{
            "arguments_read_through_their_escapes",
            false,
            R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[
                      {"function":{"arguments":"{\"cmd\":\"export TOKEN=\\\"abcdefghij\\\" \\u0041KIAIOSFODNN7EXAMPLE\"}"}}]}]})",
            R"({"model":"m","stream":false,"messages":[{"role":"assistant","content":null,"tool_calls":[
                      {"function":{"arguments":"{\"cmd\":\"export [REDACTED_SECRET_2] [REDACTED_SECRET_1]\"}"}}]}]})",
            {kAws, "TOKEN=\"abcdefghij\""}},
        // Arguments without a secret keep their bytes; arguments that are no JSON are text.
        RequestCase{
            "arguments_kept_or_read_as_text",
            false,
            R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[
                      {"function":{"arguments":"{ \"path\" : \"C:\\\\dir\", \"n\": 1.50 }"}},
                      {"function":{"arguments":"use sk-abcdefghij0123456789"}},
                      {"function":{"arguments":"{\"k\": \"sk-abcdefghij0123456789\"} trailing"}}]}]})",
            R"({"model":"m","stream":false,"messages":[{"role":"assistant","content":null,"tool_calls":[
                      {"function":{"arguments":"{ \"path\" : \"C:\\\\dir\", \"n\": 1.50 }"}},
                      {"function":{"arguments":"use [REDACTED_SECRET_1]"}},
                      {"function":{"arguments":"{\"k\": \"[REDACTED_SECRET_1]\"} trailing"}}]}]})",
            {kKey}},
        RequestCase{
            "prediction_string",
            false,
            R"({"model":"m","messages":[],"prediction":{"type":"content","content":"AKIAIOSFODNN7EXAMPLE"}})",
            R"({"model":"m","stream":false,"messages":[],"prediction":{"type":"content","content":"[REDACTED_SECRET_1]"}})",
            {kAws}},
        RequestCase{"tools_metadata_names_and_other_members_untouched",
                    false,
                    R"({"model":"m","messages":[{"role":"user","name":"AKIAIOSFODNN7EXAMPLE","x-note":"AKIAIOSFODNN7EXAMPLE",
                      "content":[{"type":"image_url","image_url":{"url":"AKIAIOSFODNN7EXAMPLE"}}]}],
                      "tools":[{"type":"function","function":{"name":"f","description":"AKIAIOSFODNN7EXAMPLE"}}],
                      "metadata":{"k":"AKIAIOSFODNN7EXAMPLE"},"user":"AKIAIOSFODNN7EXAMPLE"})",
                    "",
                    {}}),
    [](const auto& p) { return std::string(p.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Messages, RedactRequest,
    ::testing::Values(
        RequestCase{"text_tool_input_and_tool_output",
                    true,
                    R"({"model":"m","system":"sys AKIAIOSFODNN7EXAMPLE","messages":[
                      {"role":"user","content":[{"type":"text","text":"k sk-abcdefghij0123456789"}]},
                      {"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"sh",
                        "input":{"cmd":"echo AKIAIOSFODNN7EXAMPLE","env":[{"v":"token=abcdefghij"},7,null]}}]},
                      {"role":"user","content":[
                        {"type":"tool_result","tool_use_id":"t1","content":"sk-abcdefghij0123456789"},
                        {"type":"tool_result","tool_use_id":"t2","content":[{"type":"text","text":"API_KEY=zyxwvuts"},
                          {"type":"image","source":{"type":"base64","data":"AKIAIOSFODNN7EXAMPLE"}}]}]}]})",
                    R"({"model":"m","stream":false,"system":"sys [REDACTED_SECRET_1]","messages":[
                      {"role":"user","content":[{"type":"text","text":"k [REDACTED_SECRET_2]"}]},
                      {"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"sh",
                        "input":{"cmd":"echo [REDACTED_SECRET_1]","env":[{"v":"[REDACTED_SECRET_3]"},7,null]}}]},
                      {"role":"user","content":[
                        {"type":"tool_result","tool_use_id":"t1","content":"[REDACTED_SECRET_2]"},
                        {"type":"tool_result","tool_use_id":"t2","content":[{"type":"text","text":"[REDACTED_SECRET_4]"},
                          {"type":"image","source":{"type":"base64","data":"AKIAIOSFODNN7EXAMPLE"}}]}]}]})",
                    {kAws, kKey, "token=abcdefghij", "API_KEY=zyxwvuts"}},
        // Signed thinking goes back as it came; tools and metadata are no prompt text.
        RequestCase{"thinking_tools_and_metadata_untouched",
                    true,
                    R"({"model":"m","messages":[
                      {"role":"assistant","content":[
                        {"type":"thinking","thinking":"the key is AKIAIOSFODNN7EXAMPLE","signature":"sig"},
                        {"type":"redacted_thinking","data":"AKIAIOSFODNN7EXAMPLE"}]}],
                      "tools":[{"name":"sh","description":"AKIAIOSFODNN7EXAMPLE","input_schema":{"type":"object"}}],
                      "metadata":{"user_id":"AKIAIOSFODNN7EXAMPLE"}})",
                    "",
                    {}}),
    [](const auto& p) { return std::string(p.param.name); });

// The restore puts secrets back into tool-call arguments and tool input JSON escaped; the
// client then sends that JSON back. Redaction must take the same secret out again, and
// restoring its placeholders the way the stream does must give the JSON that was sent.
TEST(RedactRequest, RestoringToolJsonGivesBackWhatWasSent) {
  const std::string secret = R"(token="ab\cdefgh")";  // quotes and a backslash to escape
  json::Value input = json::Value::object();
  input["cmd"] = "use " + secret;
  input["n"] = 1;
  json::Value call = json::Value::object();
  call["function"]["arguments"] = json::to_compact(input);

  models::openai::ChatCompletionRequest chat;
  chat.messages.push_back({"assistant", nullptr, std::nullopt, json::Value::array({call}), std::nullopt});
  auto [chat_out, chat_map] = redact_chat_request(std::move(chat));
  std::string sent = (*chat_out.messages[0].tool_calls)[0]["function"]["arguments"];
  EXPECT_EQ(sent, R"({"cmd":"use [REDACTED_SECRET_1]","n":1})");
  EXPECT_EQ(restore_in_place(sent, *chat_map, Insert::JsonEscaped), 1u);
  EXPECT_EQ(read(sent), input);

  json::Value tool_use = json::Value::object();
  tool_use["type"] = "tool_use";
  tool_use["input"] = input;
  models::anthropic::MessagesRequest messages;
  messages.messages.push_back({"assistant", json::Value::array({tool_use})});
  auto [messages_out, messages_map] = redact_messages_request(std::move(messages));
  std::string streamed = json::to_compact(messages_out.messages[0].content[0]["input"]);
  EXPECT_EQ(restore_in_place(streamed, *messages_map, Insert::JsonEscaped), 1u);
  EXPECT_EQ(read(streamed), input);
}

}  // namespace request_cases
}  // namespace guardrail::redactor
