/*
 * Checks the chat-completion request model in the same way as the messages tests. `convert` parses
 * and deserializes, ChatRejects fixes the error texts, and ChatAccepts fixes the serialized form
 * and written_size. ChatKeyMaterial fixes each strategy's material, which is derived from system
 * and user roles inside the messages list. The helpers content_text, text_part_text and
 * non_system_messages are tested directly.
 */
#include "models/openai.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "json/read.hpp"
#include "models/distinct_materials.hpp"

// Named: the files of one test program are compiled together.
namespace openai_cases {

using cache::semantic::CacheKeyStrategy;
using models::openai::ChatCompletionRequest;
using models::openai::ChatMessage;

util::Result<ChatCompletionRequest, std::string> convert(const std::string& text) {
  auto v = json::read(text);
  // JSON syntax errors get a distinct prefix, so they can never pass for an expected deserializer
  // message.
  if (!v) return util::Err{"unreadable test input: " + v.error().message};
  return ChatCompletionRequest::deserialize(std::move(*v));
}

struct Case {
  std::string body;
  std::string expected;  // the error text, or the request written back
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.body; }

class ChatRejects : public ::testing::TestWithParam<Case> {};

TEST_P(ChatRejects, WithTheErrorText) {
  auto r = convert(GetParam().body);
  // On an unexpected success, the failure message shows what was read.
  ASSERT_FALSE(r.has_value()) << r->serialize();
  EXPECT_EQ(r.error(), GetParam().expected);
}

// Any top level other than an object or an array is refused with its type named. Member names are
// case-sensitive, so "Model" does not supply model. Objects are called "map" and arrays
// "sequence", and 1e2 is reported as floating point `100.0` even though it is integer-valued.
INSTANTIATE_TEST_SUITE_P(
    Request, ChatRejects,
    ::testing::Values(
        Case{"5", "invalid type: integer `5`, expected struct ChatCompletionRequest"},
        Case{"null", "invalid type: null, expected struct ChatCompletionRequest"},
        Case{"true", "invalid type: boolean `true`, expected struct ChatCompletionRequest"},
        Case{"\"x\"", "invalid type: string \"x\", expected struct ChatCompletionRequest"},
        Case{"{}", "missing field `model`"},
        Case{R"({"model":"m"})", "missing field `messages`"},
        Case{R"({"Model":"m","messages":[]})", "missing field `model`"},
        Case{R"({"model":5,"messages":[]})", "invalid type: integer `5`, expected a string"},
        Case{R"({"model":1e2,"messages":[]})", "invalid type: floating point `100.0`, expected a string"},
        Case{R"({"model":-7,"messages":[]})", "invalid type: integer `-7`, expected a string"},
        Case{R"({"model":"m","messages":{}})", "invalid type: map, expected a sequence"},
        Case{R"({"model":"m","messages":[],"stream":null})", "invalid type: null, expected a boolean"},
        Case{R"({"model":"m","messages":[],"stream":"true"})",
             "invalid type: string \"true\", expected a boolean"},
        Case{R"({"model":"m","messages":[],"stream":[1]})", "invalid type: sequence, expected a boolean"},
        // Members are read in name order: messages, model, stream.
        Case{R"({"stream":"x","model":5,"messages":[]})", "invalid type: integer `5`, expected a string"},
        Case{R"({"model":5,"messages":"x"})", "invalid type: string \"x\", expected a sequence"}));

// The array form is positional: model, messages, stream. Two places are enough, one is too few,
// and four is too many. With "x" in third place, the type error is reported before the extra
// fourth element.
INSTANTIATE_TEST_SUITE_P(
    RequestArray, ChatRejects,
    ::testing::Values(Case{"[]", "invalid length 0, expected struct ChatCompletionRequest with 3 elements"},
                      Case{R"(["m"])", "invalid length 1, expected struct ChatCompletionRequest with 3 elements"},
                      Case{R"(["m",[],true,4])", "invalid length 4, expected fewer elements in array"},
                      Case{"[5]", "invalid type: integer `5`, expected a string"},
                      Case{R"(["m",[],"x",4])", "invalid type: string \"x\", expected a boolean"}));

// A rejected string is echoed with its quote, backslash, newline and control character escaped.
// name and tool_call_id must be strings. A message's array form has five places: role, content,
// name, tool_calls, tool_call_id. So a 7 in third place fails as name, and {} in fifth place fails
// as tool_call_id.
INSTANTIATE_TEST_SUITE_P(
    Message, ChatRejects,
    ::testing::Values(
        Case{R"({"model":"m","messages":["hi"]})", "invalid type: string \"hi\", expected struct ChatMessage"},
        Case{R"({"model":"m","messages":["q\"\\\n\u0001"]})",
             R"(invalid type: string "q\"\\\n\u0001", expected struct ChatMessage)"},
        Case{R"({"model":"m","messages":[{"role":"user","content":"a"},{"content":"b"}]})",
             "missing field `role`"},
        Case{R"({"model":"m","messages":[{"role":"user"}]})", "missing field `content`"},
        Case{R"({"model":"m","messages":[{}]})", "missing field `role`"},
        Case{R"({"model":"m","messages":[{"role":true,"content":1}]})",
             "invalid type: boolean `true`, expected a string"},
        Case{R"({"model":"m","messages":[{"role":null,"content":1}]})", "invalid type: null, expected a string"},
        Case{R"({"model":"m","messages":[{"role":"u","content":1,"name":5}]})",
             "invalid type: integer `5`, expected a string"},
        Case{R"({"model":"m","messages":[{"role":"u","content":1,"tool_call_id":[1]}]})",
             "invalid type: sequence, expected a string"},
        // "name" sorts before "role".
        Case{R"({"model":"m","messages":[{"role":2,"content":1,"name":1.5}]})",
             "invalid type: floating point `1.5`, expected a string"},
        Case{R"({"model":"m","messages":[[]]})", "invalid length 0, expected struct ChatMessage with 5 elements"},
        Case{R"({"model":"m","messages":[["user"]]})",
             "invalid length 1, expected struct ChatMessage with 5 elements"},
        Case{R"({"model":"m","messages":[["user","hi",null,null,null,1]]})",
             "invalid length 6, expected fewer elements in array"},
        Case{R"({"model":"m","messages":[["user","hi",7]]})", "invalid type: integer `7`, expected a string"},
        Case{R"({"model":"m","messages":[["user","hi",null,null,{}]]})",
             "invalid type: map, expected a string"}));

class ChatAccepts : public ::testing::TestWithParam<Case> {};

TEST_P(ChatAccepts, AndWritesItBack) {
  auto r = convert(GetParam().body);
  ASSERT_TRUE(r.has_value()) << r.error();
  // The written text has a fixed form, so each case gives the exact expected string.
  EXPECT_EQ(r->serialize(), GetParam().expected);
  // The size counted without writing is that of the text.
  EXPECT_EQ(r->written_size(), GetParam().expected.size());
}

INSTANTIATE_TEST_SUITE_P(
    Writer, ChatAccepts,
    ::testing::Values(
        Case{R"({"stream":true,"temperature":0.2,"messages":[{"content":"Hi","role":"user","name":null}],"model":"m1"})",
             R"({"model":"m1","messages":[{"role":"user","content":"Hi"}],"stream":true,"temperature":0.2})"},
        Case{R"({"model":"m","messages":[{"tool_call_id":"c1","tool_calls":[{"type":"function","id":"c1"}],)"
             R"("name":"bob","content":null,"role":"assistant","extra":1}]})",
             R"({"model":"m","messages":[{"role":"assistant","content":null,"name":"bob",)"
             R"("tool_calls":[{"id":"c1","type":"function"}],"tool_call_id":"c1","extra":1}],"stream":false})"},
        Case{R"({"model":"m","messages":[{"role":"tool","content":"x","name":null,"tool_calls":null,"tool_call_id":null}]})",
             R"({"model":"m","messages":[{"role":"tool","content":"x"}],"stream":false})"},
        Case{R"({"model":"a","messages":[],"model":"b"})", R"({"model":"b","messages":[],"stream":false})"},
        Case{R"({"model":"m","messages":[{"role":"System","content":"q\"\\\/\u0001\u001f\u007f\u00e9\t"}]})",
             "{\"model\":\"m\",\"messages\":[{\"role\":\"System\",\"content\":"
             "\"q\\\"\\\\/\\u0001\\u001f\x7f\xC3\xA9\\t\"}],\"stream\":false}"},
        Case{R"({"model":"m","messages":[{"role":"u","content":{"b":0.1,"a":[1e300,-5,7,1.0]}}]})",
             R"({"model":"m","messages":[{"role":"u","content":{"a":[1e300,-5,7,1.0],"b":0.1}}],"stream":false})"}));

// Members the model does not name travel as they came, after the named ones, in byte
// order of their names ("max_tokens" is one of them here).
INSTANTIATE_TEST_SUITE_P(
    OtherMembers, ChatAccepts,
    ::testing::Values(
        Case{R"({"tools":[{"type":"function","function":{"name":"ls","parameters":{"type":"object"}}}],)"
             R"("tool_choice":"auto","parallel_tool_calls":false,"temperature":0.2,"top_p":1,"seed":-3,)"
             R"("max_tokens":9,"max_completion_tokens":10,"stop":["\n"],"user":"u","metadata":{"k":"v"},)"
             R"("response_format":{"type":"json_object"},"stream_options":{"include_usage":true},)"
             R"("model":"m","messages":[],"stream":true})",
             R"({"model":"m","messages":[],"stream":true,"max_completion_tokens":10,"max_tokens":9,)"
             R"("metadata":{"k":"v"},"parallel_tool_calls":false,"response_format":{"type":"json_object"},)"
             R"("seed":-3,"stop":["\n"],"stream_options":{"include_usage":true},"temperature":0.2,)"
             R"("tool_choice":"auto","tools":[{"function":{"name":"ls","parameters":{"type":"object"}},)"
             R"("type":"function"}],"top_p":1,"user":"u"})"},
        Case{R"({"zeta":null,"\u00e9":3,"a\"b":[],"Alpha":{},"model":"m","messages":[{"role":"user","content":"","b":2,"a":1}]})",
             "{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":\"\",\"a\":1,\"b\":2}],"
             "\"stream\":false,\"Alpha\":{},\"a\\\"b\":[],\"zeta\":null,\"\xC3\xA9\":3}"}));

// Array input is written back in object form. Stream defaults to false when its place is missing,
// and a null name is dropped.
INSTANTIATE_TEST_SUITE_P(
    ArrayForms, ChatAccepts,
    ::testing::Values(Case{R"(["m",[["user","hi"]],true])",
                           R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true})"},
                      Case{R"(["m",[["tool",1,null,[2],"id"]]])",
                           R"({"model":"m","messages":[{"role":"tool","content":1,"tool_calls":[2],"tool_call_id":"id"}],"stream":false})"}));

TEST(ChatMessageDeserialize, FromAConstValueLeavesItIntact) {
  const json::Value v = *json::read(R"({"role":"user","content":[{"type":"text","text":"a"}],"name":"n"})");
  // Deserializing from a const value copies out of it, so v is unchanged afterwards.
  auto m = ChatMessage::deserialize(v);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->content, v["content"]);
  EXPECT_EQ(m->name, "n");
  EXPECT_EQ(v["role"], "user");
}

// content_text unescapes a string. For an array, it joins the string text of elements whose type
// is exactly "text" and skips every other element, so an empty array gives "". Any other value is
// written as compact JSON with sorted keys.
TEST(ContentText, OfEveryContentKind) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("hello \"x\"")", "hello \"x\""},
      {R"([{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"u"}},{"type":"text","text":"b"}])", "ab"},
      {"[]", ""},
      {R"(["plain",5,{"type":"text"},{"type":"text","text":5},{"type":"Text","text":"x"},{"text":"y"},)"
       R"({"type":"text","text":"ok"}])",
       "ok"},
      {"null", "null"},
      {"true", "true"},
      {"-5", "-5"},
      {"2.5", "2.5"},
      {R"({"b":1,"a":"x\n"})", R"({"a":"x\n","b":1})"},
  };
  for (const auto& [content, text] : cases) {
    EXPECT_EQ(models::openai::content_text(*json::read(content)), text) << content;
  }
  // text_part_text points at the text of a text part, or returns nullptr when the value is not
  // one.
  const auto part = *json::read(R"({"type":"text","text":"t"})");
  ASSERT_NE(models::openai::text_part_text(part), nullptr);
  EXPECT_EQ(*models::openai::text_part_text(part), "t");
  EXPECT_EQ(models::openai::text_part_text(*json::read(R"({"type":"image"})")), nullptr);
}

TEST(NonSystemMessages, CopiesTheOthersInOrder) {
  // Only the exact role "system" is dropped; "System" and unknown roles are kept, in their
  // original order.
  auto r = convert(R"({"model":"m","messages":[["system","s"],["user","a"],["System","b"],["system","t"],["x","c"]]})");
  ASSERT_TRUE(r.has_value());
  const auto kept = models::openai::non_system_messages(r->messages);
  ASSERT_EQ(kept.size(), 3U);
  EXPECT_EQ(kept[0].content, "a");
  EXPECT_EQ(kept[1].role, "System");
  EXPECT_EQ(kept[2].content, "c");
}

struct KeyCase {
  std::string messages;  // the "messages" array
  CacheKeyStrategy strategy;
  std::uint64_t window;
  std::string material;
};
void PrintTo(const KeyCase& c, std::ostream* os) {
  *os << c.messages << " / " << cache::semantic::name(c.strategy) << " / " << c.window;
}

class ChatKeyMaterial : public ::testing::TestWithParam<KeyCase> {};

TEST_P(ChatKeyMaterial, FollowsTheStrategy) {
  auto r = convert(R"({"model":"m","messages":)" + GetParam().messages + "}");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->extract_cache_key_material(GetParam().strategy, GetParam().window), GetParam().material);
}

// The system prompt is the first message, followed by three turns.
const std::string kBrief = R"([["system","Be brief"],["user","Hello"],["assistant","Hi"],["user","Bye"]])";

// The system text comes from the first "system" message, and FullDigest is simply the messages
// array. WindowN takes the last window messages of the whole list and then drops system ones. In
// the last case, the last two messages are S and B; S is dropped, leaving only B.
INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, ChatKeyMaterial,
    ::testing::Values(
        KeyCase{kBrief, CacheKeyStrategy::LatestOnly, 2, "Be brief||Bye"},
        KeyCase{kBrief, CacheKeyStrategy::WindowN, 2,
                R"({"system":"Be brief","window":[{"role":"assistant","content":"Hi"},{"role":"user","content":"Bye"}]})"},
        KeyCase{kBrief, CacheKeyStrategy::FullDigest, 2,
                R"([{"role":"system","content":"Be brief"},{"role":"user","content":"Hello"},)"
                R"({"role":"assistant","content":"Hi"},{"role":"user","content":"Bye"}])"},
        KeyCase{R"([["user","A"],["system","S"],["assistant","B"]])", CacheKeyStrategy::WindowN, 2,
                R"({"system":"S","window":[{"role":"assistant","content":"B"}]})"}));

// With no messages, LatestOnly gives "||", FullDigest gives "[]" and WindowN gives an empty
// system. Here an absent system is "", whereas the messages model uses "null". Window 10 keeps all
// three non-system turns and window 0 keeps none. With two system messages, the first supplies the
// text.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, ChatKeyMaterial,
    ::testing::Values(
        KeyCase{"[]", CacheKeyStrategy::LatestOnly, 2, "||"},
        KeyCase{"[]", CacheKeyStrategy::FullDigest, 2, "[]"},
        KeyCase{"[]", CacheKeyStrategy::WindowN, 2, R"({"system":"","window":[]})"},
        KeyCase{kBrief, CacheKeyStrategy::WindowN, 10,
                R"({"system":"Be brief","window":[{"role":"user","content":"Hello"},)"
                R"({"role":"assistant","content":"Hi"},{"role":"user","content":"Bye"}]})"},
        KeyCase{kBrief, CacheKeyStrategy::WindowN, 0, R"({"system":"Be brief","window":[]})"},
        KeyCase{R"([["system","S"],["system","T"]])", CacheKeyStrategy::WindowN, 5, R"({"system":"S","window":[]})"},
        // Only the lower-case roles count.
        KeyCase{R"([["System","X"],["User","Y"],["user","U"],["User","Z"]])", CacheKeyStrategy::LatestOnly, 2, "||U"},
        KeyCase{R"([["System","X"],["user","U"]])", CacheKeyStrategy::WindowN, 5,
                R"({"system":"","window":[{"role":"System","content":"X"},{"role":"user","content":"U"}]})"},
        // The texts come from content_text: text parts joined, other values as JSON.
        KeyCase{R"([["system",[{"type":"text","text":"A"},{"type":"text","text":"B"}]],["user",null]])",
                CacheKeyStrategy::LatestOnly, 2, "AB||null"},
        KeyCase{R"([["system",{"z":"\"","a":1}],["user",[]]])", CacheKeyStrategy::WindowN, 1,
                R"({"system":"{\"a\":1,\"z\":\"\\\"\"}","window":[{"role":"user","content":[]}]})"}));

// Members the model does not name enter the key after the material above, so a
// stored answer never serves a request with other tools or settings; requests
// without them keep the material above.
TEST(ChatKeyMaterial, OtherMembersKeepRequestsApart) {
  // Each body differs from the first in one place only: a request-level member, which turn carries
  // an extra member, or content that imitates the suffix. All must give distinct materials.
  const std::vector<std::string> bodies = {
      R"({"model":"m","messages":[{"role":"user","content":"Hi"}]})",
      R"({"model":"m","messages":[{"role":"user","content":"Hi"}],"tools":[{"function":{"name":"a"}}]})",
      R"({"model":"m","messages":[{"role":"user","content":"Hi"}],"tools":[{"function":{"name":"b"}}]})",
      R"({"model":"m","messages":[{"role":"user","content":"Hi"}],"temperature":0.2})",
      R"({"model":"m","messages":[{"role":"user","content":"Hi"}],"temperature":0.3})",
      R"({"model":"m","messages":[{"role":"user","content":"Hi"}],"x":1})",
      R"({"model":"m","messages":[{"role":"user","content":"Hi","x":1}]})",
      R"({"model":"m","messages":[{"role":"user","content":"Hi"},{"role":"assistant","content":"Yo"}],"x":1})",
      R"({"model":"m","messages":[{"role":"user","content":"Hi"},{"role":"assistant","content":"Yo","x":1}]})",
      R"({"model":"m","messages":[{"role":"user","content":"Hi","x":1},{"role":"assistant","content":"Yo"}]})",
      // A text that imitates the part the others add.
      R"({"model":"m","messages":[{"role":"user","content":"Hi\u00ff[{\"x\":1},[{}]]"}]})",
  };
  // With window 1, WindowN sees only the last message, so extra members on earlier turns must
  // still separate requests through the suffix.
  testing_models::expect_distinct_materials<ChatCompletionRequest>(bodies, 1);

  auto r = convert(R"({"model":"m","temperature":0.2,"messages":[{"role":"user","content":"Hi","x":1}]})");
  ASSERT_TRUE(r.has_value());
  // The system text is empty, so the material starts "||Hi". Then comes byte 0xFF and the array of
  // request-level extras and per-message extras.
  EXPECT_EQ(r->extract_cache_key_material(CacheKeyStrategy::LatestOnly, 1), "||Hi\xFF[{\"temperature\":0.2},[{\"x\":1}]]");
  // WindowN puts the same suffix after its JSON material.
  EXPECT_EQ(r->extract_cache_key_material(CacheKeyStrategy::WindowN, 1),
            R"({"system":"","window":[{"role":"user","content":"Hi"}]})"
            "\xFF[{\"temperature\":0.2},[{\"x\":1}]]");
}

}  // namespace openai_cases
