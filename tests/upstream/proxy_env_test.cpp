/*
 * Checks how read_proxy_env picks proxy settings from environment variables through an injected
 * lookup, how proxy_for_url chooses the http or https entry by the URL's scheme, and how
 * no_proxy_covers decides whether a host is surely reached without a proxy. The lookup reads a
 * map, so each case states exactly which variables are set and the process environment plays no
 * part.
 */
#include "upstream/proxy_env.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace {

using upstream::ProxyEnv;

// The map is moved into the lambda, so the lookup owns it after env_of returns; a missing name
// yields nullopt, while a name set to "" yields "".
util::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Expected fields for one set of variables; an empty string means no proxy for that scheme.
struct ProxyCase {
  const char* name;
  std::map<std::string, std::string> vars;
  std::string http;
  std::string https;
  std::string no_proxy;
};

class ProxyEnvTest : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyEnvTest, SelectsByNameAndScheme) {
  const ProxyCase& c = GetParam();
  const ProxyEnv p = upstream::read_proxy_env(env_of(c.vars));
  EXPECT_EQ(p.http, c.http);
  EXPECT_EQ(p.https, c.https);
  EXPECT_EQ(p.no_proxy, c.no_proxy);
  // proxy_for_url must agree with the fields read; the upper-case "HTTPS" shows the scheme match
  // ignores case.
  EXPECT_EQ(upstream::proxy_for_url(p, "http://api.example/v1"), c.http);
  EXPECT_EQ(upstream::proxy_for_url(p, "HTTPS://api.example/v1"), c.https);
}

// Upper case wins only when set and not empty; ALL_PROXY fills only a scheme left unset; with
// REQUEST_METHOD set, both HTTP_PROXY and http_proxy are ignored, yet ALL_PROXY still serves http.
INSTANTIATE_TEST_SUITE_P(
    Vars, ProxyEnvTest,
    ::testing::Values(
        ProxyCase{"none", {}, "", "", ""},
        ProxyCase{"upper case wins over lower case",
                  {{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"},
                   {"HTTPS_PROXY", "http://up:2"}, {"https_proxy", "http://low:2"},
                   {"NO_PROXY", "a.example"}, {"no_proxy", "b.example"}},
                  "http://up:1", "http://up:2", "a.example"},
        ProxyCase{"lower case when upper is unset or empty",
                  {{"HTTP_PROXY", ""}, {"http_proxy", "http://low:1"}, {"https_proxy", "http://low:2"},
                   {"no_proxy", "b.example"}},
                  "http://low:1", "http://low:2", "b.example"},
        ProxyCase{"ALL_PROXY fills in for a missing scheme",
                  {{"ALL_PROXY", "socks5://all:3"}, {"HTTPS_PROXY", "http://tls:2"}},
                  "socks5://all:3", "http://tls:2", ""},
        ProxyCase{"lower-case all_proxy",
                  {{"all_proxy", "http://all:3"}},
                  "http://all:3", "http://all:3", ""},
        ProxyCase{"CGI ignores the http variables",
                  {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://injected:1"}, {"http_proxy", "http://low:1"},
                   {"HTTPS_PROXY", "http://tls:2"}},
                  "", "http://tls:2", ""},
        ProxyCase{"CGI still takes ALL_PROXY for http",
                  {{"REQUEST_METHOD", "POST"}, {"HTTP_PROXY", "http://injected:1"}, {"ALL_PROXY", "http://all:3"}},
                  "http://all:3", "http://all:3", ""}),
    [](const auto& p) {
      // Turns each case's sentence into a test name by mapping every byte that is not a letter or
      // digit to '_', so "upper case wins" becomes "upper_case_wins"; the cast keeps isalnum
      // defined for bytes above 127.
      std::string n = p.param.name;
      for (char& ch : n) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

// Even with both proxies set, a scheme other than http or https, or text that is not a URL, gets
// the empty string.
TEST(ProxyForUrl, OtherSchemesGetNoProxy) {
  ProxyEnv p{"http://h:1", "http://s:2", ""};
  EXPECT_EQ(upstream::proxy_for_url(p, "ftp://x/"), "");
  EXPECT_EQ(upstream::proxy_for_url(p, "not a url"), "");
}

// ip_literal tells no_proxy_covers that the host is an address rather than a name.
struct NoProxyCase {
  const char* no_proxy;
  const char* host;
  bool ip_literal;
  bool covered;
};

// A host counts as covered only where curl surely goes direct; elsewhere curl decides.
TEST(NoProxy, CoversOnlyWhatCurlSurelyReachesDirectly) {
  // A suffix must meet a dot boundary, so example.com covers api.example.com but not
  // badexample.com, and case and a trailing dot are ignored. Partial addresses, CIDR ranges,
  // entries with a port, bracketed IPv6, "*" mixed with other entries, and an empty list all count
  // as not covered.
  const NoProxyCase cases[] = {
      {"*", "api.example.com", false, true},
      {"localhost,127.0.0.1", "127.0.0.1", true, true},
      {" a , h ", "h", false, true},
      {".example.com", "api.example.com", false, true},
      {"example.com", "api.example.com", false, true},
      {"EXAMPLE.com.", "api.example.COM", false, true},
      {"example.com", "badexample.com", false, false},
      {"api.example.com", "example.com", false, false},
      {"0.0.1", "127.0.0.1", true, false},
      {"127.0.0.0/8", "127.0.0.1", true, false},
      {"localhost:8080", "localhost", false, false},
      {"::1", "::1", true, true},
      {"[::1]", "::1", true, false},
      {"*,other", "h", false, false},
      {"", "h", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(upstream::no_proxy_covers(c.no_proxy, c.host, c.ip_literal), c.covered) << c.no_proxy << " / " << c.host;
  }
}

}  // namespace
