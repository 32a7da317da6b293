/*
 * Checks that util::scope_key joins tenant and session with a colon and keeps plain parts as they
 * are, and that distinct pairs never share a key.
 */
#include "util/scope_key.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(ScopeKey, KeepsPlainJoinsAndSeparatesColons) {
  const std::string cred = "cred:" + std::string(64, 'a');
  struct Case {
    const char* tenant;
    std::string session;
    std::string ns;
  };
  // A part holding a colon is expected to gain a leading space and have ':' escaped as %3A and '%'
  // as %25.
  for (const auto& c : std::initializer_list<Case>{
           {"default", "default", "default:default"},
           {"acme", "s1", "acme:s1"},
           {"acme", std::string(64, 'f'), "acme:" + std::string(64, 'f')},
           {"a%3Ab", "c", "a%3Ab:c"},  // no separator: kept as it is
           {"a:b", "c", " a%3Ab:c"},
           {"a", "b:c", "a: b%3Ac"},
           {"a:%", "c", " a%3A%25:c"},
       }) {
    EXPECT_EQ(util::scope_key(c.tenant, c.session), c.ns) << c.tenant << " / " << c.session;
  }
  // A value starting with cred: is expected to join unchanged, colons included.
  EXPECT_EQ(util::scope_key(cred, cred), cred + ":" + cred);
  // Pairs that one plain join would merge stay apart.
  std::set<std::string> seen;
  for (auto [t, s] : std::initializer_list<std::pair<std::string, std::string>>{
           {"a:b", "c"}, {"a", "b:c"}, {"a%3Ab", "c"}, {"a", "b%3Ac"}, {"cred", "x:" + cred}, {cred, "x"}}) {
    // insert().second is false on a duplicate, so any two pairs yielding one key fail here.
    EXPECT_TRUE(seen.insert(util::scope_key(t, s)).second) << t << " / " << s;
  }
}

}  // namespace
