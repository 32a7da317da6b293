#include "cache/semantic.hpp"

#include <gtest/gtest.h>

namespace cache::semantic {
namespace {

std::string digest_of(std::string_view key) { return std::string(key.substr(key.rfind(':') + 1)); }

TEST(SemanticTest, KeyIsPrefixPlusDigestOfProviderAndMaterial) {
  std::string key = generate_cache_key("tenant:session", "gpt-4o", "openai", "hello");
  EXPECT_EQ(key, "cache:tenant:session:gpt-4o:" +
                     util::to_hex(util::sha256(std::string_view("openai\0hello", 12))));
  EXPECT_EQ(digest_of(key).size(), 64u);
}

TEST(SemanticTest, EdgeCases) {
  // Two providers give two keys.
  EXPECT_NE(generate_cache_key("n", "m", "openai", "x"), generate_cache_key("n", "m", "anthropic", "x"));
  // Without a provider the digest covers the material alone, no zero byte.
  EXPECT_EQ(digest_of(generate_cache_key("n", "m", "", "hello")), util::to_hex(util::sha256("hello")));
  // Two scopes: different keys, same digest.
  std::string a = generate_cache_key("t1:s", "m", "openai", "x");
  std::string b = generate_cache_key("t2:s", "m", "openai", "x");
  EXPECT_NE(a, b);
  EXPECT_EQ(digest_of(a), digest_of(b));
  // A model with ":" stands unchanged.
  EXPECT_TRUE(generate_cache_key("t:s", "llama3:8b", "openai", "x").starts_with("cache:t:s:llama3:8b:"));
}

TEST(SemanticTest, ToHex) {
  EXPECT_EQ(to_hex(std::string_view("\x00\x0A\xFF", 3)), "000aff");
  EXPECT_EQ(to_hex(std::string_view()), "");
}

}  // namespace
}  // namespace cache::semantic
