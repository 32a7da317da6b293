// Placeholder restore inside frames: data lines only, "[DONE]" frames untouched,
// the restore counter moves by what was replaced.
#include <gtest/gtest.h>

#include <string>

#include "guardrail/redaction_map.hpp"
#include "metrics/registry.hpp"
#include "sse/frame.hpp"

namespace sse::frame {
namespace {

using guardrail::redaction_map::RedactionMap;

// Each test gets a fresh map and registry. The constructor registers "alpha" and then "beta", and
// the tests expect these back for [REDACTED_SECRET_1] and [REDACTED_SECRET_2].
class FrameRestore : public ::testing::Test {
 protected:
  FrameRestore() {
    map_.placeholder_for("alpha");
    map_.placeholder_for("beta");
  }

  // Parses the raw bytes, restores placeholders and serialises the result. As the expectations
  // show, CRLF line ends come back as LF, and restored JSON is written compactly with sorted keys.
  std::string restore(const std::string& bytes, bool anthropic) {
    return parse_frame_bytes(bytes).restore_placeholders(map_, anthropic, metrics_).to_bytes();
  }
  // Reads the restore counter, which adds up over every restore call made in one test.
  double restores() const { return metrics_.redaction_restores_total().get(); }

  RedactionMap map_;
  metrics::MetricsRegistry metrics_;
};

// The id line keeps its placeholder because only data lines are restored. Each data line replaces
// one placeholder, so the counter reaches 2.
TEST_F(FrameRestore, RestoresEachDataLineOnItsOwn) {
  const std::string frame =
      "id: [REDACTED_SECRET_1]\r\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"[REDACTED_SECRET_1]\"}}]}\r\n"
      "data: {\"choices\": [{\"delta\": {\"content\": \"[REDACTED_SECRET_2]!\"}}]}\r\n\r\n";
  EXPECT_EQ(restore(frame, false),
            "id: [REDACTED_SECRET_1]\n"
            "data: {\"choices\":[{\"delta\":{\"content\":\"alpha\"}}]}\n"
            "data: {\"choices\":[{\"delta\":{\"content\":\"beta!\"}}]}\n\n");
  EXPECT_EQ(restores(), 2.0);
}

// Two placeholders inside one text field count as two restores, and the rewritten object comes
// back with "delta" before "type".
TEST_F(FrameRestore, AnthropicTextDelta) {
  const std::string frame =
      "event: content_block_delta\n"
      "data: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"[REDACTED_SECRET_2][REDACTED_SECRET_2]\"}}\n\n";
  EXPECT_EQ(restore(frame, true),
            "event: content_block_delta\n"
            "data: {\"delta\":{\"text\":\"betabeta\"},\"type\":\"content_block_delta\"}\n\n");
  EXPECT_EQ(restores(), 2.0);
}

// Because the frame holds a [DONE] data line, it is returned byte for byte in both dialects, even
// though its other data line has a known placeholder; the counter stays at 0.
TEST_F(FrameRestore, DoneFrameIsCopiedForBothDialects) {
  const std::string frame = "data: [DONE]\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"[REDACTED_SECRET_1]\"}}\n\n";
  for (bool anthropic : {false, true}) EXPECT_EQ(restore(frame, anthropic), frame) << anthropic;
  EXPECT_EQ(restores(), 0.0);
}

// Number 7 has no mapping, so it survives re-serialisation unchanged. Data that is not JSON is
// passed through as it came.
TEST_F(FrameRestore, CounterStaysWhenNothingWasReplaced) {
  // Normalised, but no placeholder replaced.
  EXPECT_EQ(restore("data: {\"b\": 1, \"a\": \"[REDACTED_SECRET_7]\"}\n\n", false),
            "data: {\"a\":\"[REDACTED_SECRET_7]\",\"b\":1}\n\n");
  EXPECT_EQ(restore("data: not json [REDACTED_SECRET_1]\n\n", false), "data: not json [REDACTED_SECRET_1]\n\n");
  EXPECT_EQ(restores(), 0.0);
}

// A byte that is not valid UTF-8 keeps the whole frame as it was, and nothing is counted.
TEST_F(FrameRestore, NonUtf8PayloadIsKept) {
  const std::string frame = "data: {\"choices\":[{\"delta\":{\"content\":\"\xff[REDACTED_SECRET_1]\"}}]}\n\n";
  EXPECT_EQ(restore(frame, false), frame);
  EXPECT_EQ(restores(), 0.0);
}

// restore_placeholders returns a new frame; the lines of the frame it was called on must compare
// equal afterwards.
TEST_F(FrameRestore, LeavesTheSourceFrameUnchanged) {
  Frame frame = parse_frame_bytes("data: {\"choices\":[{\"delta\":{\"content\":\"[REDACTED_SECRET_1]\"}}]}\n\n");
  const auto before = frame.lines;
  (void)frame.restore_placeholders(map_, false, metrics_);
  EXPECT_EQ(frame.lines, before);
}

}  // namespace
}  // namespace sse::frame
