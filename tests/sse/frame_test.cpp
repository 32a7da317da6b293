/*
 * Tests the SSE frame helpers. parse_frame_bytes keeps a frame's non-empty lines, dropping one
 * trailing CR from each. to_bytes and append_rebuilt rebuild the frame with LF line ends and a
 * closing blank line, and is_rebuilt_form marks bytes already in that form. The completion table
 * checks detection of the done marker and of message_stop, both on parsed frames and on raw bytes.
 * The last test pins the bootstrap comment.
 */
#include "sse/frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sse::frame {
namespace {

struct ParseCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> lines;
  std::string client_bytes;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, KeepsNonEmptyLinesAndRebuildsWithLf) {
  const ParseCase& c = GetParam();
  Frame frame = parse_frame_bytes(c.bytes);
  EXPECT_EQ(frame.lines, c.lines);
  EXPECT_EQ(frame.to_bytes(), c.client_bytes);
  // append_rebuilt adds to what the string already holds, so the "prior" prefix must survive
  // untouched.
  std::string appended = "prior";  // the relay's path: appended, no frame built
  append_rebuilt(c.bytes, appended);
  EXPECT_EQ(appended, "prior" + c.client_bytes);
  // The pipeline sends a frame uncopied only when rebuilding would not change it.
  if (is_rebuilt_form(c.bytes)) {
    EXPECT_EQ(c.bytes, c.client_bytes);
  }
}

// A frame with no lines rebuilds to a single LF. A tail with no delimiter still gains one, and
// each kept line becomes the line plus LF, followed by one final LF.
INSTANTIATE_TEST_SUITE_P(
    Frames, ParseTable,
    ::testing::Values(ParseCase{"crlf_lines", "data: a\r\ndata: b\r\n\r\n", {"data: a", "data: b"}, "data: a\ndata: b\n\n"},
                      ParseCase{"lf_lines", "event: x\ndata: y\n\n", {"event: x", "data: y"}, "event: x\ndata: y\n\n"},
                      ParseCase{"cr_lf_lf", "a\r\n\n", {"a"}, "a\n\n"},
                      ParseCase{"blank_line_only", "\n\n", {}, "\n"},
                      ParseCase{"crlf_blank_only", "\r\n\r\n", {}, "\n"},
                      ParseCase{"inner_empty_lines_dropped", "a\n\n\r\n\nb\n\n", {"a", "b"}, "a\nb\n\n"},
                      ParseCase{"inner_blank_line_dropped", "a\n\nb\n\n", {"a", "b"}, "a\nb\n\n"},
                      ParseCase{"three_line_feeds", "a\n\n\n", {"a"}, "a\n\n"},
                      ParseCase{"only_one_trailing_cr_stripped", "a\r\r\n\n", {"a\r"}, "a\r\n\n"},
                      ParseCase{"cr_inside_line_kept", "a\rb\n\n", {"a\rb"}, "a\rb\n\n"},
                      ParseCase{"tail_without_delimiter", "x\ny", {"x", "y"}, "x\ny\n\n"},
                      ParseCase{"empty", "", {}, "\n"}),
    [](const auto& p) { return std::string(p.param.name); });

struct CompletionCase {
  const char* name;
  std::string bytes;
  bool openai_done;
  bool anthropic_complete;
};

void PrintTo(const CompletionCase& c, std::ostream* os) { *os << c.name; }

class CompletionTable : public ::testing::TestWithParam<CompletionCase> {};

// Only the first data line is compared, exactly, with "data: [DONE]", and only the first event
// line with "event: message_stop". A different first line of that kind gives false even when a
// later line matches, and a missing or trailing space also fails. The parsed frame and the
// raw-byte check must agree.
TEST_P(CompletionTable, LooksOnlyAtTheFirstMatchingLine) {
  const CompletionCase& c = GetParam();
  Frame frame = parse_frame_bytes(c.bytes);
  EXPECT_EQ(frame.is_openai_done(), c.openai_done);
  EXPECT_EQ(frame.is_anthropic_complete(), c.anthropic_complete);
  EXPECT_EQ(is_openai_done(c.bytes), c.openai_done);
  EXPECT_EQ(is_anthropic_complete(c.bytes), c.anthropic_complete);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, CompletionTable,
    ::testing::Values(CompletionCase{"done", "data: [DONE]\n\n", true, false},
                      CompletionCase{"done_crlf", "data: [DONE]\r\n\r\n", true, false},
                      CompletionCase{"done_without_blank", "data:[DONE]\n\n", false, false},
                      CompletionCase{"done_with_trailing_blank", "data: [DONE] \n\n", false, false},
                      CompletionCase{"done_after_other_lines", "event: end\nid: 3\ndata: [DONE]\n\n", true, false},
                      CompletionCase{"done_not_first_data_line", "data: {}\ndata: [DONE]\n\n", false, false},
                      CompletionCase{"no_data_line", ": comment\n\n", false, false},
                      CompletionCase{"message_stop", "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
                                     false, true},
                      CompletionCase{"message_stop_after_data", "data: {}\nevent: message_stop\n\n", false, true},
                      CompletionCase{"message_stop_not_first_event", "event: ping\nevent: message_stop\n\n", false,
                                     false},
                      CompletionCase{"message_stop_without_blank", "event:message_stop\n\n", false, false},
                      CompletionCase{"message_stop_trailing_blank", "event: message_stop \n\n", false, false},
                      CompletionCase{"short_event_line", "event: \n\n", false, false},
                      CompletionCase{"done_in_a_tail", "data: [DONE]", true, false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(BootstrapComment, IsTheThirtyByteComment) {
  // The text ends in a blank line, so the comment is a complete frame of its own, and the size
  // check guards its length.
  EXPECT_EQ(kBootstrapComment.size(), 30u);
  EXPECT_EQ(kBootstrapComment, ": quorvanel bootstrap stream\n\n");
}

}  // namespace
}  // namespace sse::frame
