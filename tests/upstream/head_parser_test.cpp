/*
 * Feeds HeadParser the header lines of one transfer one by one and checks at which line it reports
 * the final response head complete, with that head's status and headers. feed returns true once,
 * on the blank line that ends the final head; interim heads before it are passed over and lines
 * after it are ignored. Names come out lower-cased and values trimmed, with folded lines joined
 * onto the value before them.
 */
#include "upstream/head_parser.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/case_name.hpp"

namespace {

using upstream::detail::HeadParser;

struct HeadCase {
  const char* name;
  std::vector<std::string> lines;  // as curl hands them over, response after response
  int completed_at;                // index of the line that completes the final head; -1: never
  std::uint16_t status;
  std::vector<std::pair<std::string, std::string>> headers;
};

class HeadParserTest : public ::testing::TestWithParam<HeadCase> {};

// completed keeps the one index at which feed returned true; a second true fails the test.
TEST_P(HeadParserTest, FindsTheFinalHead) {
  const HeadCase& c = GetParam();
  HeadParser p;
  int completed = -1;
  for (std::size_t i = 0; i < c.lines.size(); ++i) {
    if (p.feed(c.lines[i])) {
      EXPECT_EQ(completed, -1) << "completed twice";
      completed = static_cast<int>(i);
    }
  }
  ASSERT_EQ(completed, c.completed_at);
  // With no completion there is no head whose status and headers could be compared.
  if (completed < 0) return;
  EXPECT_EQ(p.status(), c.status);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& h : p.headers()) got.emplace_back(h.name, h.value);
  EXPECT_EQ(got, c.headers);
}

// In the interim case the blank line at index 1 ends the 100 head without completing, so
// completion falls at 4; a 302 with a location still completes at 2. Folding joins "a" and "\t b"
// with a single space into "a b", adds nothing after an empty value, and a fold of blanks only
// leaves the value as it was.
INSTANTIATE_TEST_SUITE_P(
    Heads, HeadParserTest,
    ::testing::Values(
        HeadCase{"plain",
                 {"HTTP/1.1 200 OK\r\n", "Content-Type: text/event-stream\r\n", "X-Id:  7 \r\n", "\r\n"},
                 3,
                 200,
                 {{"content-type", "text/event-stream"}, {"x-id", "7"}}},
        HeadCase{"interim continue before the answer",
                 {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 201 Created\r\n", "A: 1\r\n", "\r\n"},
                 4,
                 201,
                 {{"a", "1"}}},
        HeadCase{"3xx without location is final",
                 {"HTTP/1.1 304 Not Modified\r\n", "ETag: x\r\n", "\r\n"},
                 2,
                 304,
                 {{"etag", "x"}}},
        HeadCase{"folded line continues the value",
                 {"HTTP/1.1 200 OK\r\n", "X-Long: a\r\n", "\t b\r\n", "\r\n"},
                 3,
                 200,
                 {{"x-long", "a b"}}},
        HeadCase{"folded lines after an empty value or of blanks only add no blanks",
                 {"HTTP/1.1 200 OK\r\n", "X-Empty:\r\n", " b\r\n", "X-A: a\r\n", " \t\r\n", "\r\n"},
                 5,
                 200,
                 {{"x-empty", "b"}, {"x-a", "a"}}},
        HeadCase{"trailers after the final head are ignored",
                 {"HTTP/1.1 200 OK\r\n", "\r\n", "X-Trailer: 1\r\n", "\r\n"},
                 1,
                 200,
                 {}},
        HeadCase{"a redirect's head is complete",
                 {"HTTP/1.1 302 Found\r\n", "location: /x\r\n", "\r\n", "X-Trailer: 1\r\n"},
                 2,
                 302,
                 {{"location", "/x"}}},
        HeadCase{"bare LF endings",
                 {"HTTP/1.0 404 Not Found\n", "Server: x\n", "\n"},
                 2,
                 404,
                 {{"server", "x"}}}),
    testing_support::CaseName());

}  // namespace
