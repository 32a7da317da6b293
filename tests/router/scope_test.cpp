/*
 * Tests how the router turns a request into a tenant and session Scope. It covers parsing the
 * trusted-proxy CIDR list and matching networks within one address family. It also covers taking a
 * credential from the authorization or x-api-key header and hashing it into a "cred:" tenant. The
 * resolver honours gateway tenant and session headers only from a whitelisted peer, and only when
 * its flag is on. The last test builds the app state from a config and checks URL trimming and the
 * fallbacks for a bad CIDR list or model pattern, each logged once as an error.
 */
#include "router/scope.hpp"

#include <gtest/gtest.h>

#include <set>

#include "router/app_state.hpp"
#include "support/log_capture.hpp"
#include "support/test_app.hpp"
#include "util/sha256.hpp"

namespace {

using boost::asio::ip::make_address;
using router::scope::Scope;
using router::scope::ScopeResolver;

// Hex SHA-256 of a string, the form that the expected tenant and session names embed.
std::string digest(std::string_view s) { return util::to_hex(util::sha256(s)); }

// Adds the fields in the order given, so repeated names keep their order, which the
// duplicate-authorization case relies on.
http::Headers headers(std::initializer_list<std::pair<const char*, const char*>> fields) {
  http::Headers h;
  for (auto [n, v] : fields) h.add(n, v);
  return h;
}

TEST(Cidrs, ParsingTable) {
  struct Case {
    const char* text;
    std::size_t networks;  // when accepted
    const char* error;     // when refused
  };
  for (auto c : std::initializer_list<Case>{
           {"", 0, nullptr},
           {",", 0, nullptr},
           {" 10.0.0.0/8, ,fd00::/8 ", 2, nullptr},
           {"10.0.0.0/8,", 1, nullptr},
           {"10.1.2.3/8", 1, nullptr},
           {"10.0.0.0/8,10.0.0.0/8", 2, nullptr},
           {"::ffff:10.0.0.0/104", 1, nullptr},
           {"10.0.0.0/8,192.168.1.1", 0, "invalid CIDR 192.168.1.1: invalid IP address syntax"},
           {"10.0.0.0/8,bogus", 0, "invalid CIDR bogus: invalid IP address syntax"},
           {"10.0.0.0/33", 0, "invalid CIDR 10.0.0.0/33: invalid IP address syntax"},
           {"10.0.0.0/008", 0, "invalid CIDR 10.0.0.0/008: invalid IP address syntax"},
           {"::/129", 0, "invalid CIDR ::/129: invalid IP address syntax"},
           {"::/128", 1, nullptr},
           {"10.0.0.0/-1", 0, "invalid CIDR 10.0.0.0/-1: invalid IP address syntax"},
       }) {
    // r holds either the parsed networks or the error text, so it tests false on refusal and
    // r.error() gives the message.
    auto r = router::parse_trusted_proxy_cidrs(c.text);
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error);
    } else {
      // Printing r.error() when an expected-good list fails shows which entry was refused and why.
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(r->size(), c.networks) << c.text;
    }
  }
}

TEST(Cidrs, ContainmentKeepsFamiliesApart) {
  auto nets = *router::parse_trusted_proxy_cidrs("10.0.0.0/8,::ffff:10.0.0.0/104,0.0.0.0/0");
  EXPECT_TRUE(nets[0].contains(make_address("10.1.2.3")));
  EXPECT_FALSE(nets[0].contains(make_address("11.1.2.3")));
  EXPECT_FALSE(nets[0].contains(make_address("::ffff:10.1.2.3")));
  EXPECT_TRUE(nets[1].contains(make_address("::ffff:10.1.2.3")));
  EXPECT_FALSE(nets[1].contains(make_address("10.1.2.3")));
  EXPECT_TRUE(nets[2].contains(make_address("200.1.1.1")));
}

TEST(Credential, HeaderRules) {
  struct Case {
    http::Headers h;
    std::optional<std::string> credential;
  };
  // The Bearer word matches in any case and needs a space or tab after it, and the token is
  // trimmed. A usable bearer token wins over x-api-key. An empty token or one with a control
  // character falls back to x-api-key when present. "Bearersk-abc" lacks the separator, so it is
  // kept whole. Blank values give no credential, and of two authorization fields the first wins.
  std::vector<Case> cases = {
      {headers({{"authorization", "Bearer sk-abc"}}), "sk-abc"},
      {headers({{"Authorization", "Bearer  sk-abc \t"}}), "sk-abc"},
      {headers({{"x-api-key", " sk-abc "}}), "sk-abc"},
      {headers({{"authorization", "bearer sk-abc"}}), "sk-abc"},
      {headers({{"authorization", "BEARER\tsk-abc"}, {"x-api-key", "k2"}}), "sk-abc"},
      {headers({{"authorization", "Bearersk-abc"}}), "Bearersk-abc"},
      {headers({{"authorization", "Bearer    "}, {"x-api-key", "k2"}}), "k2"},
      {headers({{"authorization", "Bearer a\x01"}, {"x-api-key", "k2"}}), "k2"},
      // Values no rule recognises are their own credential, taken whole.
      {headers({{"authorization", "Basic dTE6cA=="}}), "Basic dTE6cA=="},
      {headers({{"authorization", "Token t1"}}), "Token t1"},
      {headers({{"x-api-key", "k\xC3\xA9"}}), "k\xC3\xA9"},
      {headers({{"authorization", "Bearer a\x01"}}), "Bearer a\x01"},
      {headers({{"x-api-key", "   "}}), std::nullopt},
      {headers({{"authorization", ""}, {"x-api-key", "\t"}}), std::nullopt},
      {headers({{"authorization", "Bearer first"}, {"authorization", "Bearer second"}}), "first"},
      {headers({}), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(router::scope::credential_header(c.h), c.credential);
  }
}

TEST(Scope, CredentialAndAnonymousScopes) {
  // The same token sent as a bearer or as x-api-key must give the same scope, whose tenant is
  // "cred:" plus the token's hex digest and whose session repeats the tenant.
  Scope bearer = router::scope::credential_scope(headers({{"authorization", "Bearer sk-1"}}));
  Scope key = router::scope::credential_scope(headers({{"x-api-key", "sk-1"}}));
  EXPECT_EQ(bearer, key);
  EXPECT_EQ(bearer.tenant, "cred:" + digest("sk-1"));
  EXPECT_EQ(bearer.session, bearer.tenant);
  // With no credential at all, both tenant and session are "default".
  EXPECT_EQ(router::scope::credential_scope(headers({})), (Scope{"default", "default"}));
}

// Clients whose credentials differ never share a scope, whatever the form of the
// credential; only a request without one is anonymous.
TEST(Scope, DistinctCredentialsNeverShareAScope) {
  // The anonymous request is in the list too, so the size check also proves that no credential
  // maps onto the default tenant.
  std::vector<http::Headers> clients = {
      headers({{"authorization", "bearer K1"}}),
      headers({{"authorization", "bearer K2"}}),
      headers({{"authorization", "Basic dTE6cA=="}}),
      headers({{"authorization", "Basic dTI6cA=="}}),
      headers({{"authorization", "Token K1x"}}),
      headers({{"x-api-key", "K\xC3\xA9" "1"}}),
      headers({{"x-api-key", "K\xC3\xA9" "2"}}),
      headers({}),
  };
  std::set<std::string> tenants;
  for (const auto& h : clients) tenants.insert(router::scope::credential_scope(h).tenant);
  EXPECT_EQ(tenants.size(), clients.size());
  // The case of the Bearer word and the space-or-tab separator do not change the scope.
  EXPECT_EQ(router::scope::credential_scope(headers({{"authorization", "Bearer K"}})),
            router::scope::credential_scope(headers({{"authorization", "BEARER\tK"}})));
}

TEST(Scope, GatewayHeadersOnlyFromTrustedPeers) {
  ScopeResolver resolver{*router::parse_trusted_proxy_cidrs("10.0.0.0/8"), true};
  auto gw = headers({{"x-tenant-id", " acme "}, {"x-api-key", "sk-1"}});
  struct Case {
    const char* peer;
    http::Headers h;
    Scope expected;
  };
  std::string cred = "cred:" + digest("sk-1");
  // From a whitelisted peer, x-tenant-id is trimmed and used. Without x-session-id, the session
  // becomes the credential digest without the "cred:" prefix, or "default" when there is no
  // credential. A blank tenant header falls back to the credential scope, and a blank session
  // header counts as absent. Any other peer, even the IPv4-mapped form of a whitelisted address,
  // gets the credential scope.
  std::vector<Case> cases = {
      {"10.1.2.3", gw, {"acme", digest("sk-1")}},
      {"192.168.1.1", gw, {cred, cred}},
      {"::ffff:10.1.2.3", gw, {cred, cred}},
      {"10.1.2.3", headers({{"x-tenant-id", "acme"}, {"x-session-id", "s1"}, {"x-api-key", "sk-1"}}), {"acme", "s1"}},
      {"10.1.2.3", headers({{"x-tenant-id", "acme"}}), {"acme", "default"}},
      {"10.1.2.3", headers({{"x-tenant-id", "   "}, {"x-api-key", "sk-1"}}), {cred, cred}},
      {"10.1.2.3", headers({{"x-tenant-id", "acme"}, {"x-session-id", "\t"}}), {"acme", "default"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolver.from_request(c.h, make_address(c.peer)), c.expected) << c.peer;
  }
  // With the flag off, or with an empty whitelist, the gateway headers are ignored even from
  // 10.1.2.3.
  ScopeResolver off{*router::parse_trusted_proxy_cidrs("10.0.0.0/8"), false};
  EXPECT_EQ(off.from_request(gw, make_address("10.1.2.3")), (Scope{cred, cred}));
  ScopeResolver empty{{}, true};
  EXPECT_EQ(empty.from_request(gw, make_address("10.1.2.3")), (Scope{cred, cred}));
}

TEST(AppState, TrimsUrlsAndFailsSafeOnBadNetworks) {
  // Created before TestApp so that it records the events logged while the app state is built.
  testing_support::LogCapture logs;
  config::Config c;
  c.upstream_url = "http://127.0.0.1:9000//";
  c.fallback_url = "http://b/";
  c.local_upstream_url = "http://l///";
  c.trusted_proxy_cidrs = "10.0.0.0/8,bogus";
  c.local_model_pattern = "(unclosed";
  testing_support::TestApp app(c);
  const auto& s = app.state();
  EXPECT_EQ(s.upstream_url, "http://127.0.0.1:9000");
  EXPECT_EQ(s.fallback_url, "http://b");
  EXPECT_EQ(s.local_upstream_url, "http://l");
  EXPECT_TRUE(s.scope_resolver.trusted_proxies.empty());
  EXPECT_EQ(s.local_model_regex, nullptr);
  // Each captured event is structured, with level, target and a fields object holding the error
  // and the raw setting value.
  auto events = logs.with_message("invalid PALVO_TRUSTED_PROXY_CIDRS; failing safe with empty trusted-proxy whitelist");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["level"], "ERROR");
  EXPECT_EQ(events[0]["target"], "palvo_proxy::router");
  EXPECT_EQ(events[0]["fields"]["error"], "invalid CIDR bogus: invalid IP address syntax");
  EXPECT_EQ(events[0]["fields"]["value"], "10.0.0.0/8,bogus");
  // A pattern that does not compile routes nothing locally, and says so.
  auto pattern = logs.with_message("invalid PALVO_LOCAL_MODEL_PATTERN; using the default");
  ASSERT_EQ(pattern.size(), 1u);
  EXPECT_EQ(pattern[0]["level"], "ERROR");
  EXPECT_EQ(pattern[0]["fields"]["value"], "(unclosed");
  // A string made only of slashes trims to empty.
  EXPECT_EQ(router::trim_trailing_slashes("///"), "");
}

}  // namespace
