// The keys the handlers store answers under, pinned byte for byte: a change here makes
// every stored entry unreachable.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "support/fake_upstream.hpp"
#include "support/log_capture.hpp"
#include "support/raw_http.hpp"
#include "support/test_app.hpp"

namespace {

using cache::semantic::CacheKeyStrategy;
using testing_support::FakeResponse;

struct KeyCase {
  const char* name;
  CacheKeyStrategy strategy;
  std::string target;
  std::string body;
  std::string key;
};

// Secrets redacted and repeated blocks that the upstream does not get: the key is built
// from the redacted request before those blocks go.
const std::string kChat =
    R"({"model":"m1","stream":true,"temperature":0.5,"messages":[)"
    R"({"role":"system","content":"Be brief.\n\nContext block"},)"
    R"({"role":"user","content":"Context block\n\nuse sk-abcdefghij0123456789"},)"
    R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function",)"
    R"("function":{"name":"ls","arguments":"{\"dir\": \"src\"}"}}]},)"
    R"({"role":"tool","tool_call_id":"c1","content":"a.cpp"},)"
    R"({"role":"user","content":[{"type":"text","text":"Context block\n\nAnd now?"}]}]})";
const std::string kMessages =
    R"({"model":"c1","stream":true,"max_tokens":64,"system":"Context block","messages":[)"
    R"({"role":"user","content":"Context block\n\nuse AKIAIOSFODNN7EXAMPLE"},)"
    R"({"role":"assistant","content":[{"type":"text","text":"Sure."}]},)"
    R"({"role":"user","content":[{"type":"text","text":"Context block\n\nGo on"}]}]})";
const std::string kMessagesNoSystem =
    R"({"model":"c1","stream":true,"messages":[{"role":"user","content":"Hi\n\nHi"}]})";
const std::string kMessagesNullSystem =
    R"({"model":"c1","stream":true,"system":null,"messages":[{"role":"user","content":"Hi\n\nHi"}]})";

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class CacheKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(CacheKeys, StayWhatTheyWere) {
  const KeyCase& c = GetParam();
  testing_support::FakeUpstream upstream;
  upstream.set_handler([](const auto&) {
    FakeResponse r;
    r.header("content-type", "text/event-stream");
    r.piece("data: [DONE]\n\n");
    return r;
  });
  config::Config config;
  config.upstream_url = upstream.url();
  config.cache_key_strategy = c.strategy;
  testing_support::LogCapture logs("info");
  testing_support::TestApp app(config);
  testing_support::raw_exchange(app.api_port(), testing_support::json_post(c.target, c.body));
  const auto misses = logs.with_message("cache miss");
  ASSERT_EQ(misses.size(), 1u);
  EXPECT_EQ(misses[0]["fields"]["key"], c.key);
}

INSTANTIATE_TEST_SUITE_P(
    Router, CacheKeys,
    ::testing::Values(
        KeyCase{"chat_window", CacheKeyStrategy::WindowN, "/v1/chat/completions", kChat,
                "cache:default:default:m1:4b56391967378f809952a1f7d8d9ced6dab9732747778522c38feade78326b4c"},
        KeyCase{"chat_latest", CacheKeyStrategy::LatestOnly, "/v1/chat/completions", kChat,
                "cache:default:default:m1:afd279bc0768ca7be998c14605da1b68c2b07f2e778ae2fc28ae6b90940a19f4"},
        KeyCase{"chat_full", CacheKeyStrategy::FullDigest, "/v1/chat/completions?beta=true", kChat,
                "cache:default:default:m1:4b46385be1d939a316968c24b2d863cff68e5a692092bd52a8007bc58e1ebe6d"},
        KeyCase{"messages_window", CacheKeyStrategy::WindowN, "/v1/messages", kMessages,
                "cache:default:default:c1:ee01861442090b8f95d88b0c2b392b846703796dd0196617bfc4a1521136471f"},
        KeyCase{"messages_full", CacheKeyStrategy::FullDigest, "/v1/messages?beta=true", kMessages,
                "cache:default:default:c1:3cb3ad603fa60c57a09a27e6650b688f649b050a747b68fb67620c4df3ab1c2b"},
        // An absent system and a null one share the key they always had.
        KeyCase{"messages_without_system", CacheKeyStrategy::LatestOnly, "/v1/messages", kMessagesNoSystem,
                "cache:default:default:c1:786784571fdbc3c73e90cbf4e11dc2a13d2a1b6d1facce34f683344173c14875"},
        KeyCase{"messages_null_system", CacheKeyStrategy::LatestOnly, "/v1/messages", kMessagesNullSystem,
                "cache:default:default:c1:786784571fdbc3c73e90cbf4e11dc2a13d2a1b6d1facce34f683344173c14875"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
