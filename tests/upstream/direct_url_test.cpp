/*
 * Checks parse_direct_url, which splits a URL into scheme, host, port, authority, origin and
 * request target, or yields no value. The parameterised cases fix every field for URLs that are
 * sent as written, and the loop lists URLs that must yield nothing, so they take the curl road
 * instead.
 */
#include "upstream/direct_url.hpp"

#include <gtest/gtest.h>

#include "support/case_name.hpp"

namespace {

using upstream::detail::parse_direct_url;

// Expected fields for one URL: authority keeps the host's case and drops a default port, while
// origin is lower-cased and always carries the port.
struct UrlCase {
  const char* name;
  const char* url;
  bool tls;
  const char* host;
  unsigned port;
  const char* authority;
  const char* origin;
  const char* target;
};

class DirectUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(DirectUrlTest, ReadsTheRequestCurlWouldSend) {
  const UrlCase& c = GetParam();
  auto u = parse_direct_url(c.url);
  ASSERT_TRUE(u.has_value()) << c.url;
  EXPECT_EQ(u->tls, c.tls);
  EXPECT_EQ(u->host, c.host);
  EXPECT_EQ(u->port, c.port);
  EXPECT_EQ(u->authority, c.authority);
  EXPECT_EQ(u->origin, c.origin);
  EXPECT_EQ(u->target, c.target);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, DirectUrlTest,
    ::testing::Values(
        UrlCase{"address_and_port", "http://127.0.0.1:8080/v1/x?y=1", false, "127.0.0.1", 8080, "127.0.0.1:8080",
                "http://127.0.0.1:8080", "/v1/x?y=1"},
        UrlCase{"name_keeps_its_case", "HTTPS://API.Example.com/v1", true, "API.Example.com", 443, "API.Example.com",
                "https://api.example.com:443", "/v1"},
        UrlCase{"default_port_written_out", "http://h:80/a#frag", false, "h", 80, "h", "http://h:80", "/a"},
        UrlCase{"query_without_path", "http://h?q=%20", false, "h", 80, "h", "http://h:80", "/?q=%20"},
        UrlCase{"no_path", "http://local-host_1", false, "local-host_1", 80, "local-host_1", "http://local-host_1:80", "/"},
        UrlCase{"ipv6", "http://[::1]:9/x", false, "::1", 9, "[::1]:9", "http://[::1]:9", "/x"},
        UrlCase{"bytes_curl_sends_as_they_are", "http://h/%2e%2e/a\"<>{}|^`", false, "h", 80, "h", "http://h:80",
                "/%2e%2e/a\"<>{}|^`"},
        UrlCase{"dots_in_the_query", "http://h/a?x=/../b", false, "h", 80, "h", "http://h:80", "/a?x=/../b"}),
    testing_support::CaseName());

// What curl would rewrite, encode or refuse takes the curl road.
TEST(DirectUrl, LeavesToCurlWhatItWouldChange) {
  // Covers user info, dot segments, bytes that would need encoding, numeric hosts other than four
  // plain decimal parts, ports of 0, 65536, with a leading zero or empty, other schemes, empty
  // hosts or hosts with stray dots, mapped or zoned IPv6 addresses and unbalanced brackets.
  for (const char* url :
       {"http://u:p@h/", "http://h/a/../b", "http://h/./a", "http://h/a/..", "http://h/a b", "http://h/\xc3\xa9",
        "http://h/a\\b", "http://127.1/", "http://0x7f000001/", "http://1.2.3.4.5/", "http://127.000.0.1/",
        "http://h:0/", "http://h:08/", "http://h:65536/", "http://h:/", "ftp://h/", "http://", "http:///x",
        "http://h./", "http://.h/", "http://a..b/", "http://[::ffff:7f00:1]/", "http://[fe80::1%25eth0]/", "http://[::1/",
        "http://[::1]x/", "not a url"}) {
    EXPECT_FALSE(parse_direct_url(url).has_value()) << url;
  }
}

}  // namespace
