// What a log may show of a configured URL: the credential of its userinfo masked,
// the rest as written.

#include <gtest/gtest.h>

#include "config/url.hpp"

namespace {

TEST(UrlForLog, MasksTheCredential) {
  struct Case {
    const char* url;
    const char* logged;
  } cases[] = {
      {"http://user:s3cret@host:9000/v1", "http://user:***@host:9000/v1"},
      {"HTTPS://u:p@h", "HTTPS://u:***@h"},
      {"  http://u:p@h/", "  http://u:***@h/"},
      {"http://a:b@c@d/", "http://a:***@d/"},  // the last "@" of the authority ends the userinfo
      {"http:\\\\u:p@h/", "http:\\\\u:***@h/"},  // slashes of any kind and number, as the URL rules take them
      {"http:u:p@h", "http:u:***@h"},
      {"redis://u:p@h:6379", "redis://u:***@h:6379"},
      // Without a password the user part may be the secret.
      {"https://sk-abc123@host/", "https://***@host/"},
      {"http://u:@h/", "http://***:@h/"},
      {"http://@h/", "http://@h/"},
      // Tabs and line breaks, which URL parsing drops, hide nothing.
      {"ht\ttp://u:s3cret@h/", "http://u:***@h/"},
      {"http://u:s3\ncret@h/", "http://u:***@h/"},
      {"http://host/a:b@c", "http://host/a:b@c"},  // the "@" is in the path
      {"http://host?q=a:b@c", "http://host?q=a:b@c"},
      {"mailto:a:b@c", "mailto:a:b@c"},  // no authority
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(config::url_for_log(c.url), c.logged) << c.url;
}

}  // namespace
