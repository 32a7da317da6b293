#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sse/frame.hpp"

namespace sse::frame {
namespace {

constexpr const char* kPush = "|";  // marks the end of one push's frames

struct ParserCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> events;  // frames taken after each push, then kPush
  std::optional<std::string> rest;
};

void PrintTo(const ParserCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> run(SseFrameParser& parser, const std::vector<std::string>& chunks) {
  std::vector<std::string> events;
  for (const auto& chunk : chunks) {
    parser.push(chunk);
    while (auto frame = parser.next_frame()) events.push_back(std::move(*frame));
    events.emplace_back(kPush);
  }
  return events;
}

// The same through feed(), which cuts frames in place when nothing is buffered.
std::vector<std::string> run_fed(SseFrameParser& parser, const std::vector<std::string>& chunks) {
  std::vector<std::string> events;
  for (const auto& chunk : chunks) {
    parser.feed(chunk, [&](std::string_view frame) { events.emplace_back(frame); });
    events.emplace_back(kPush);
  }
  return events;
}

class ParserTable : public ::testing::TestWithParam<ParserCase> {};

TEST_P(ParserTable, CutsAtTheEarliestDelimiter) {
  const ParserCase& c = GetParam();
  SseFrameParser parser;
  EXPECT_EQ(run(parser, c.chunks), c.events);
  EXPECT_EQ(parser.drain_remaining(), c.rest);
  EXPECT_EQ(parser.drain_remaining(), std::nullopt);

  SseFrameParser fed;
  EXPECT_EQ(run_fed(fed, c.chunks), c.events);
  EXPECT_EQ(fed.drain_remaining(), c.rest);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ParserTable,
    ::testing::Values(
        ParserCase{"lf_split_across_pushes", {"data: a\n", "\n"}, {kPush, "data: a\n\n", kPush}, std::nullopt},
        ParserCase{"crlf_split_across_pushes",
                   {"data: a\r", "\n\r", "\n"},
                   {kPush, kPush, "data: a\r\n\r\n", kPush},
                   std::nullopt},
        ParserCase{"crlf_frame", {"a: 1\r\nb: 2\r\n\r\nrest"}, {"a: 1\r\nb: 2\r\n\r\n", kPush}, "rest"},
        ParserCase{"cr_lf_lf_ends_through_lf_lf", {"a\r\n\nb\n\n"}, {"a\r\n\n", "b\n\n", kPush}, std::nullopt},
        ParserCase{"lf_cr_lf_is_no_delimiter", {"a\n\r\nb"}, {kPush}, "a\n\r\nb"},
        ParserCase{"cr_only_is_no_delimiter", {"a\r\rb\r\r"}, {kPush}, "a\r\rb\r\r"},
        ParserCase{"earlier_crlf_wins_over_later_lflf", {"x\r\n\r\n\n"}, {"x\r\n\r\n", kPush}, "\n"},
        ParserCase{"earlier_lflf_wins_over_later_crlf", {"x\n\n\r\n\r\n"}, {"x\n\n", "\r\n\r\n", kPush}, std::nullopt},
        ParserCase{"blank_line_frame", {"\n\ndata: x\n\n"}, {"\n\n", "data: x\n\n", kPush}, std::nullopt},
        ParserCase{"cr_waits_for_more", {"a\r\n\r", "x\n\n"}, {kPush, "a\r\n\rx\n\n", kPush}, std::nullopt},
        ParserCase{"frames_across_many_pushes",
                   {"a\n", "\nb", "\n\nc\n", "", "\n"},
                   {kPush, "a\n\n", kPush, "b\n\n", kPush, kPush, "c\n\n", kPush},
                   std::nullopt},
        ParserCase{"nothing_pushed", {}, {}, std::nullopt},
        ParserCase{"empty_push", {""}, {kPush}, std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

// Frames with both delimiters, blank-line frames and an unended tail.
std::string mixed_stream() {
  std::string stream;
  for (int i = 0; i < 300; ++i) {
    stream += "event: e" + std::to_string(i) + (i % 3 == 0 ? "\r\ndata: {}\r\n\r\n" : "\ndata: {\"i\":1}\n\n");
    if (i % 50 == 0) stream += "\n\n";
  }
  stream += "tail\r\n\r";
  return stream;
}

// Feeding the same bytes in pieces of any size gives the same frames as one push.
TEST(SseFrameParser, ChunkingDoesNotChangeTheFrames) {
  const std::string stream = mixed_stream();

  SseFrameParser whole;
  const auto expected = run(whole, {stream});
  const auto expected_rest = whole.drain_remaining();
  ASSERT_EQ(expected.size(), 300u + 6u + 1u);

  for (std::size_t step : {1u, 2u, 3u, 7u, 64u, 4097u}) {
    SseFrameParser parser;
    std::vector<std::string> frames;
    for (std::size_t at = 0; at < stream.size(); at += step) {
      parser.push(std::string_view(stream).substr(at, step));
      while (auto frame = parser.next_frame()) frames.push_back(std::move(*frame));
    }
    frames.emplace_back(kPush);
    EXPECT_EQ(frames, expected) << "step " << step;
    EXPECT_EQ(parser.drain_remaining(), expected_rest) << "step " << step;

    // feed() switches between cutting in place and cutting from its buffer as the
    // pieces end inside or between frames; the pieces die right after each call.
    SseFrameParser fed;
    frames.clear();
    for (std::size_t at = 0; at < stream.size(); at += step) {
      std::string piece(std::string_view(stream).substr(at, step));
      fed.feed(piece, [&](std::string_view frame) { frames.emplace_back(frame); });
    }
    frames.emplace_back(kPush);
    EXPECT_EQ(frames, expected) << "fed, step " << step;
    EXPECT_EQ(fed.drain_remaining(), expected_rest) << "fed, step " << step;
  }
}

// A frame's front taken while its end is awaited: the frame still ends where it did,
// even when the delimiter is cut between pieces, and at most three bytes stay.
TEST(SseFrameParser, TakingAnUnfinishedFrontKeepsFrameEnds) {
  const std::string stream = mixed_stream();
  SseFrameParser whole;
  auto expected = run(whole, {stream});
  expected.pop_back();  // the push mark
  const std::string expected_rest = *whole.drain_remaining();

  for (std::size_t step : {1u, 2u, 3u, 5u, 64u}) {
    SseFrameParser parser;
    std::vector<std::string> frames;
    std::string taken;  // of the frame under way
    for (std::size_t at = 0; at < stream.size(); at += step) {
      std::string piece(std::string_view(stream).substr(at, step));
      parser.feed(piece, [&](std::string_view frame) { frames.push_back(std::exchange(taken, {}) + std::string(frame)); });
      taken += parser.take_unfinished();
      EXPECT_LE(parser.buffered(), 3u);
    }
    EXPECT_EQ(frames, expected) << "step " << step;
    EXPECT_EQ(taken + parser.drain_remaining().value_or(""), expected_rest) << "step " << step;
  }
  SseFrameParser parser;
  parser.push("abc\r\n\r");
  EXPECT_EQ(parser.next_frame(), std::nullopt);
  EXPECT_EQ(parser.take_unfinished(), "abc");
  parser.push("\n");
  EXPECT_EQ(parser.next_frame(), "\r\n\r\n");
}

TEST(SseFrameParser, DrainEmptiesTheBufferForLaterPushes) {
  SseFrameParser parser;
  parser.push("partial\n");
  EXPECT_EQ(parser.drain_remaining(), "partial\n");
  parser.push("\nnext\n\n");
  EXPECT_EQ(parser.next_frame(), "\nnext\n\n");  // the old LF is gone: no blank line
  EXPECT_EQ(parser.next_frame(), std::nullopt);
}

}  // namespace
}  // namespace sse::frame
