/*
 * Checks reading, writing and cache-key material for the messages request model. `convert` parses
 * JSON text and deserializes a MessagesRequest, passing its error text through. MessagesRejects
 * fixes the exact error for each bad body, and MessagesAccepts fixes the exact serialized form and
 * checks written_size against it. MessagesKeyMaterial fixes the material that each
 * CacheKeyStrategy derives, including the suffix that other members add.
 */
#include "models/anthropic.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "json/read.hpp"
#include "models/distinct_materials.hpp"

// Named: the files of one test program are compiled together.
namespace anthropic_cases {

using cache::semantic::CacheKeyStrategy;
using models::anthropic::AnthropicTurn;
using models::anthropic::MessagesRequest;

util::Result<MessagesRequest, std::string> convert(const std::string& text) {
  auto v = json::read(text);
  // JSON syntax errors get a distinct prefix, so they can never match an expected deserializer
  // message.
  if (!v) return util::Err{"unreadable test input: " + v.error().message};
  return MessagesRequest::deserialize(std::move(*v));
}

struct Case {
  std::string body;
  std::string expected;  // the error text, or the request written back
};
// Lets gtest show the body when a parameterized case fails.
void PrintTo(const Case& c, std::ostream* os) { *os << c.body; }

class MessagesRejects : public ::testing::TestWithParam<Case> {};

TEST_P(MessagesRejects, WithTheErrorText) {
  auto r = convert(GetParam().body);
  // On an unexpected success, the failure message shows what was read.
  ASSERT_FALSE(r.has_value()) << r->serialize();
  EXPECT_EQ(r.error(), GetParam().expected);
}

// The top level must be an object or an array. Required members are reported by name, and null or
// a wrong type for model, messages or stream is refused rather than defaulted.
INSTANTIATE_TEST_SUITE_P(
    Request, MessagesRejects,
    ::testing::Values(
        Case{"5", "invalid type: integer `5`, expected struct MessagesRequest"},
        Case{"\"m\"", "invalid type: string \"m\", expected struct MessagesRequest"},
        Case{"{}", "missing field `model`"},
        Case{R"({"system":"s"})", "missing field `model`"},
        Case{R"({"model":"m"})", "missing field `messages`"},
        Case{R"({"model":null,"messages":[]})", "invalid type: null, expected a string"},
        Case{R"({"model":"m","messages":null})", "invalid type: null, expected a sequence"},
        Case{R"({"model":"m","messages":[],"stream":null})", "invalid type: null, expected a boolean"},
        Case{R"({"model":"m","messages":[],"stream":0})", "invalid type: integer `0`, expected a boolean"}));

// max_tokens must be an integer from 0 to 4294967295. 4294967296 (2^32) and −1 fall outside that
// range. 100.0 and 1e2 count as floating point even though they equal 100, and both print as
// `100.0`.
INSTANTIATE_TEST_SUITE_P(
    MaxTokens, MessagesRejects,
    ::testing::Values(
        Case{R"({"model":"m","messages":[],"max_tokens":4294967296})",
             "invalid value: integer `4294967296`, expected u32"},
        Case{R"({"model":"m","messages":[],"max_tokens":-1})", "invalid value: integer `-1`, expected u32"},
        Case{R"({"model":"m","messages":[],"max_tokens":100.0})",
             "invalid type: floating point `100.0`, expected u32"},
        Case{R"({"model":"m","messages":[],"max_tokens":1e2})", "invalid type: floating point `100.0`, expected u32"},
        Case{R"({"model":"m","messages":[],"max_tokens":null})", "invalid type: null, expected u32"},
        Case{R"({"model":"m","messages":[],"max_tokens":"100"})", "invalid type: string \"100\", expected u32"},
        Case{R"({"model":"m","messages":[],"max_tokens":false})", "invalid type: boolean `false`, expected u32"},
        // "max_tokens" sorts before "messages" and "model".
        Case{R"({"model":1,"messages":5,"max_tokens":"x"})", "invalid type: string \"x\", expected u32"}));

// A turn is an object with role and content, or a two-element array [role, content]. Fewer places
// names the expected struct size; more is reported as too many.
INSTANTIATE_TEST_SUITE_P(
    Turn, MessagesRejects,
    ::testing::Values(
        Case{R"({"model":"m","messages":["hi"]})", "invalid type: string \"hi\", expected struct AnthropicTurn"},
        Case{R"({"model":"m","messages":[{"content":"x"}]})", "missing field `role`"},
        Case{R"({"model":"m","messages":[{"role":"user"}]})", "missing field `content`"},
        Case{R"({"model":"m","messages":[{"role":1,"content":"x"}]})", "invalid type: integer `1`, expected a string"},
        Case{R"({"model":"m","messages":[[]]})", "invalid length 0, expected struct AnthropicTurn with 2 elements"},
        Case{R"({"model":"m","messages":[["user"]]})",
             "invalid length 1, expected struct AnthropicTurn with 2 elements"},
        Case{R"({"model":"m","messages":[["user","hi","x"]]})", "invalid length 3, expected fewer elements in array"}));

// The array form is positional: model, system, messages, stream, max_tokens. A sixth element is
// too many, and the fifth place gets the same u32 check as the member does.
INSTANTIATE_TEST_SUITE_P(
    RequestArray, MessagesRejects,
    ::testing::Values(Case{"[]", "invalid length 0, expected struct MessagesRequest with 5 elements"},
                      Case{R"(["m"])", "invalid length 2, expected struct MessagesRequest with 5 elements"},
                      Case{R"(["m",[]])", "invalid length 2, expected struct MessagesRequest with 5 elements"},
                      Case{R"(["m",null,[],false,0,1])", "invalid length 6, expected fewer elements in array"},
                      Case{"[5]", "invalid type: integer `5`, expected a string"},
                      Case{R"(["m",null,[],false,-2,1])", "invalid value: integer `-2`, expected u32"}));

class MessagesAccepts : public ::testing::TestWithParam<Case> {};

// The written text has a fixed form, so each case gives the exact expected string.
TEST_P(MessagesAccepts, AndWritesWhatWasSent) {
  auto r = convert(GetParam().body);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->serialize(), GetParam().expected);
  // The size counted without writing is that of the text.
  EXPECT_EQ(r->written_size(), GetParam().expected.size());
}

INSTANTIATE_TEST_SUITE_P(
    Writer, MessagesAccepts,
    ::testing::Values(
        // Nothing is added but "stream", which both APIs read as false when left out.
        Case{R"({"model":"m","messages":[]})", R"({"model":"m","messages":[],"stream":false})"},
        Case{R"({"model":"m","messages":[],"max_tokens":0})", R"({"model":"m","messages":[],"stream":false,"max_tokens":0})"},
        // The other members follow the named ones, in byte order of their names.
        Case{R"({"temperature":0.5,"stop_sequences":["x"],"tools":[],"metadata":{"k":1},"model":"m",)"
             R"("messages":[{"role":"user","content":"hi","extra":1}],"max_tokens":4294967295,"stream":true,"system":"S"})",
             R"({"model":"m","system":"S","messages":[{"role":"user","content":"hi","extra":1}],"stream":true,)"
             R"("max_tokens":4294967295,"metadata":{"k":1},"stop_sequences":["x"],"temperature":0.5,"tools":[]})"},
        Case{R"({"thinking":{"type":"enabled","budget_tokens":1024},"top_k":5,"top_p":0.9,)"
             R"("tool_choice":{"type":"tool","name":"ls"},"tools":[{"name":"ls","input_schema":{"type":"object"}}],)"
             R"("model":"m","messages":[]})",
             R"({"model":"m","messages":[],"stream":false,)"
             R"("thinking":{"budget_tokens":1024,"type":"enabled"},"tool_choice":{"name":"ls","type":"tool"},)"
             R"("tools":[{"input_schema":{"type":"object"},"name":"ls"}],"top_k":5,"top_p":0.9})"},
        Case{R"({"model":"m","system":null,"messages":[{"content":null,"role":"user"}]})",
             R"({"model":"m","system":null,"messages":[{"role":"user","content":null}],"stream":false})"},
        Case{R"({"model":"\u00e9\"","system":{"b":[0.25],"a":"\u0007"},"messages":[]})",
             "{\"model\":\"\xC3\xA9\\\"\",\"system\":{\"a\":\"\\u0007\",\"b\":[0.25]},\"messages\":[],"
             "\"stream\":false}"}));

// Array input is written back in object form. The five-element form supplies stream true and
// max_tokens 5, and the keys of the system part are sorted.
INSTANTIATE_TEST_SUITE_P(
    ArrayForms, MessagesAccepts,
    ::testing::Values(Case{R"(["m",null,[]])", R"({"model":"m","system":null,"messages":[],"stream":false})"},
                      Case{R"(["m",[{"type":"text","text":"A"}],[["user","hi"]],true,5])",
                           R"({"model":"m","system":[{"text":"A","type":"text"}],"messages":[{"role":"user","content":"hi"}],)"
                           R"("stream":true,"max_tokens":5})"}));

TEST(AnthropicTurnDeserialize, FromAConstValueLeavesItIntact) {
  const json::Value v = *json::read(R"({"role":"user","content":"hi"})");
  // Deserializing from a const value copies out of it, so v still holds its content afterwards.
  auto t = AnthropicTurn::deserialize(v);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->role, "user");
  EXPECT_EQ(v["content"], "hi");
}

// A null system sent goes upstream as it came, an absent one stays absent; for the cache
// key both are the system text null.
TEST(MessagesRequestValue, SystemNullAndAbsentDifferOnlyUpstream) {
  auto null = convert(R"({"model":"m","messages":[],"system":null})");
  auto absent = convert(R"({"model":"m","messages":[]})");
  ASSERT_TRUE(null.has_value() && absent.has_value());
  // The null system is written upstream and the absent one is not, so the two texts differ.
  EXPECT_NE(null->serialize(), absent->serialize());
  // All three strategies are checked, with the same window of 4.
  for (auto strategy : {CacheKeyStrategy::LatestOnly, CacheKeyStrategy::WindowN, CacheKeyStrategy::FullDigest}) {
    EXPECT_EQ(null->extract_cache_key_material(strategy, 4), absent->extract_cache_key_material(strategy, 4));
  }
}

struct KeyCase {
  std::string fields;  // the members besides "model"
  CacheKeyStrategy strategy;
  std::uint64_t window;
  std::string material;
};
void PrintTo(const KeyCase& c, std::ostream* os) {
  *os << c.fields << " / " << cache::semantic::name(c.strategy) << " / " << c.window;
}

class MessagesKeyMaterial : public ::testing::TestWithParam<KeyCase> {};

TEST_P(MessagesKeyMaterial, FollowsTheStrategy) {
  auto r = convert(R"({"model":"m",)" + GetParam().fields + "}");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->extract_cache_key_material(GetParam().strategy, GetParam().window), GetParam().material);
}

// Three array-form turns, with no system member.
const std::string kTurns = R"("messages":[["user","Hello"],["assistant","Hi"],["user","Bye"]])";
const std::string kBrief = R"("system":"Be brief",)" + kTurns;

// LatestOnly joins the system text and the last user content with "||". WindowN with window 2
// keeps the last two turns as objects. FullDigest writes the system text and every turn. An absent
// system becomes the text null.
INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, MessagesKeyMaterial,
    ::testing::Values(
        KeyCase{kBrief, CacheKeyStrategy::LatestOnly, 2, "Be brief||Bye"},
        KeyCase{kBrief, CacheKeyStrategy::WindowN, 2,
                R"({"system":"Be brief","window":[{"role":"assistant","content":"Hi"},{"role":"user","content":"Bye"}]})"},
        KeyCase{kBrief, CacheKeyStrategy::FullDigest, 2,
                R"({"system":"Be brief","messages":[{"role":"user","content":"Hello"},)"
                R"({"role":"assistant","content":"Hi"},{"role":"user","content":"Bye"}]})"},
        KeyCase{kTurns, CacheKeyStrategy::LatestOnly, 2, "null||Bye"}));

// An absent system and a system string "null" give the same WindowN material. A window of 9,
// larger than the three turns, keeps all of them. In a system array, only text parts are joined,
// so the image part is skipped. A system object is written with sorted keys. Null content becomes
// "null". Role "User" is not "user", so the latest user text is "A".
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, MessagesKeyMaterial,
    ::testing::Values(
        KeyCase{kTurns, CacheKeyStrategy::WindowN, 2,
                R"({"system":"null","window":[{"role":"assistant","content":"Hi"},{"role":"user","content":"Bye"}]})"},
        KeyCase{R"("system":"null",)" + kTurns, CacheKeyStrategy::WindowN, 2,
                R"({"system":"null","window":[{"role":"assistant","content":"Hi"},{"role":"user","content":"Bye"}]})"},
        KeyCase{kBrief, CacheKeyStrategy::WindowN, 9,
                R"({"system":"Be brief","window":[{"role":"user","content":"Hello"},)"
                R"({"role":"assistant","content":"Hi"},{"role":"user","content":"Bye"}]})"},
        KeyCase{R"("system":[{"type":"text","text":"A"},{"type":"image"},{"type":"text","text":"B"}],)" + kTurns,
                CacheKeyStrategy::LatestOnly, 2, "AB||Bye"},
        KeyCase{R"("system":{"b":1,"a":"x"},)" + kTurns, CacheKeyStrategy::LatestOnly, 2, R"({"a":"x","b":1}||Bye)"},
        KeyCase{R"("messages":[["user",null]])", CacheKeyStrategy::LatestOnly, 2, "null||null"},
        KeyCase{R"("messages":[["user","A"],["User","B"]])", CacheKeyStrategy::LatestOnly, 2, "null||A"},
        KeyCase{R"("messages":[])", CacheKeyStrategy::FullDigest, 2, R"({"system":"null","messages":[]})"},
        // The window keeps system-like roles: only the system member is the system.
        KeyCase{R"("messages":[["x","1"],["system","2"],["user",[{"type":"text","text":"3"}]]])",
                CacheKeyStrategy::WindowN, 2,
                R"({"system":"null","window":[{"role":"system","content":"2"},)"
                R"({"role":"user","content":[{"text":"3","type":"text"}]}]})"}));

// As for the chat request: the other members keep requests apart, after the material.
TEST(MessagesKeyMaterial, OtherMembersKeepRequestsApart) {
  // Each body differs from the first in one place only: a request-level member, a member inside a
  // turn, or content built to imitate the added suffix. All of them must still give distinct
  // materials.
  const std::vector<std::string> bodies = {
      R"({"model":"m","messages":[{"role":"user","content":"Hi"}]})",
      R"({"model":"m","messages":[{"role":"user","content":"Hi"}],"tools":[{"name":"a"}]})",
      R"({"model":"m","messages":[{"role":"user","content":"Hi"}],"tools":[{"name":"b"}]})",
      R"({"model":"m","messages":[{"role":"user","content":"Hi"}],"thinking":{"type":"enabled"}})",
      R"({"model":"m","messages":[{"role":"user","content":"Hi"}],"x":1})",
      R"({"model":"m","messages":[{"role":"user","content":"Hi","x":1}]})",
      R"({"model":"m","messages":[{"role":"user","content":"Hi\u00ff[{\"x\":1},[{}]]"}]})",
  };
  // Window 1 is used, so WindowN sees only the single turn.
  testing_models::expect_distinct_materials<MessagesRequest>(bodies, 1);
  auto r = convert(R"({"model":"m","top_k":5,"messages":[{"role":"user","content":"Hi","x":1}]})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->extract_cache_key_material(CacheKeyStrategy::FullDigest, 1),
            R"({"system":"null","messages":[{"role":"user","content":"Hi"}]})"
            "\xFF[{\"top_k\":5},[{\"x\":1}]]");
}

}  // namespace anthropic_cases
