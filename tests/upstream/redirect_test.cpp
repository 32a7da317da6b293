/*
 * Checks same_origin_redirect, which resolves a Location value against the current URL and returns
 * the new URL only when scheme, host and port all stay the same, and no value otherwise.
 */
#include "upstream/redirect.hpp"

#include <gtest/gtest.h>

#include "support/case_name.hpp"

namespace {

using upstream::detail::same_origin_redirect;

struct RedirectCase {
  const char* name;
  const char* current;
  const char* location;
  // Absolute, relative and scheme-relative locations are all resolved before the origins are
  // compared.
  const char* expected;  // null: not followed
};

class SameOriginRedirectTest : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(SameOriginRedirectTest, FollowsOnlyWithinTheOrigin) {
  const RedirectCase& c = GetParam();
  auto got = same_origin_redirect(c.current, c.location);
  if (c.expected == nullptr) {
    // The streamed *got is evaluated only when the expectation fails, that is when got holds a
    // value, so it shows the URL that was wrongly followed.
    EXPECT_FALSE(got.has_value()) << *got;
    return;
  }
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, c.expected);
}

// Scheme and host compare without regard to case and a written default port equals the implied
// one, yet a name and its address count as different hosts; the result keeps the Location's
// spelling of the host and encodes a space as %20.
INSTANTIATE_TEST_SUITE_P(
    Locations, SameOriginRedirectTest,
    ::testing::Values(
        RedirectCase{"absolute path", "http://h:8/v1/a?x=1", "/v1/b", "http://h:8/v1/b"},
        RedirectCase{"relative path", "http://h:8/v1/a", "b?q=2", "http://h:8/v1/b?q=2"},
        RedirectCase{"absolute url", "http://h:8/a", "http://h:8/b", "http://h:8/b"},
        RedirectCase{"case of scheme and host", "http://api.example:8/a", "HTTP://API.Example:8/b",
                     "http://API.Example:8/b"},
        RedirectCase{"default port written out", "https://h/a", "https://h:443/b", "https://h:443/b"},
        RedirectCase{"space in the path", "http://h/a", "/b c", "http://h/b%20c"},
        RedirectCase{"other port", "http://127.0.0.1:8/a", "http://127.0.0.1:9/a", nullptr},
        RedirectCase{"other host", "http://127.0.0.1:8/a", "http://127.0.0.2:8/v1/secret", nullptr},
        RedirectCase{"scheme-relative other host", "http://h:8/a", "//evil:8/a", nullptr},
        RedirectCase{"https to http", "https://h/a", "http://h:443/a", nullptr},
        RedirectCase{"http to https on the same host", "http://h/a", "https://h/a", nullptr},
        RedirectCase{"host as a name and as an address", "http://localhost:8/a", "http://127.0.0.1:8/a", nullptr},
        RedirectCase{"other scheme", "http://h/a", "ftp://h/a", nullptr},
        RedirectCase{"unparsable", "http://h/a", "http://[nope/", nullptr}),
    testing_support::CaseName());

}  // namespace
