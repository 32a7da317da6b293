/*
 * Checks the cached replay stream, which turns a stored event-stream text into client items. Every
 * replay begins with a bootstrap comment, then rebuilds each stored frame with LF line endings and
 * closes an unended tail. Large stores are split into bounded items, and when a delay is set each
 * frame becomes its own item with a pause after it. Placeholders are restored from the current
 * request's redaction map. The replay helper drives one stream to its end, fails the test on any
 * error item and returns only chunk data, so each test compares plain strings.
 */
#include "proxy/replay.hpp"

#include <gtest/gtest.h>

#include "support/async_run.hpp"

// Named: the files of one test program are compiled together.
namespace replay_cases {

using namespace std::chrono_literals;
using testing_support::collect;
using testing_support::run_awaitable;

// Runs one replay to completion and returns the data of its chunk items in order. With the default
// null map, placeholders stay as stored, and the false argument is passed through unchanged.
// Zero-initialised Duration means no delay, so the whole body may come as few items.
std::vector<std::string> replay(std::string stored, util::Duration delay,
                                std::shared_ptr<guardrail::redaction_map::RedactionMap> map = nullptr,
                                metrics::MetricsRegistry metrics = {}) {
  auto stream = proxy::replay::create_cached_replay_stream(std::move(stored), std::move(map), delay, false, metrics);
  auto items = run_awaitable(collect(*stream));
  std::vector<std::string> out;
  for (auto& i : items) {
    EXPECT_FALSE(i.is_error());
    if (i.is_chunk()) out.push_back(i.data);
  }
  return out;
}

// The first item of every replay, even of an empty store, and ahead of every stored frame.
const std::string kBootstrap = ": quorvanel bootstrap stream\n\n";

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += i;
  return out;
}

TEST(Replay, FramesAreRebuilt) {
  struct Case {
    const char* name;
    std::string stored;
    std::string body;  // after the bootstrap
  };
  // The cases show the rebuilding rules. CR LF endings become LF, an unended last frame gets its
  // closing blank line, and an empty leading frame comes out as a lone newline rather than being
  // dropped.
  for (const auto& c : std::vector<Case>{
           {"empty", "", ""},
           {"three frames", "data: 1\n\ndata: 2\n\ndata: [DONE]\n\n", "data: 1\n\ndata: 2\n\ndata: [DONE]\n\n"},
           {"crlf", "event: x\r\ndata: 1\r\n\r\n", "event: x\ndata: 1\n\n"},
           {"trailing part", "data: 1\n\ndata: 2", "data: 1\n\ndata: 2\n\n"},
           {"blank frame", "\n\ndata: 1\n\n", "\ndata: 1\n\n"},
       }) {
    auto items = replay(c.stored, {});
    // Even the empty store yields the bootstrap, which makes front() safe after this check.
    ASSERT_FALSE(items.empty()) << c.name;
    EXPECT_EQ(items.front(), kBootstrap) << c.name;
    EXPECT_EQ(joined(items), kBootstrap + c.body) << c.name;
  }
  // With a delay, each frame is an item of its own, the pause between them.
  EXPECT_EQ(replay("\n\ndata: 1\n\ndata: 2", util::Duration::from_millis(1)),
            (std::vector<std::string>{kBootstrap, "\n", "data: 1\n\n", "data: 2\n\n"}));
}

// 5000 frames of 15 to 18 bytes add up to 88890 bytes. That is more than one 64 KiB item, so at
// least two body items follow the bootstrap. Each item may exceed 64 KiB by at most 64 bytes, and
// joining them must give back the store byte for byte.
TEST(Replay, ALargeStoredStreamIsSplitIntoBoundedItems) {
  std::string stored;
  for (int i = 0; i < 5000; ++i) stored += "data: {\"n\":" + std::to_string(i) + "}\n\n";
  auto items = replay(stored, {});
  EXPECT_GT(items.size(), 2u);
  for (const auto& i : items) EXPECT_LE(i.size(), 64u * 1024 + 64);
  EXPECT_EQ(joined(items), kBootstrap + stored);
}

TEST(Replay, PausesAfterEveryFrameButNotAfterTheBootstrap) {
  auto start = std::chrono::steady_clock::now();
  // A one-hour delay with no frames must still finish in under a second, so the bootstrap itself
  // is never followed by a pause.
  replay("", util::Duration::from_secs(3600));  // no frame: no pause at all
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  start = std::chrono::steady_clock::now();
  auto items = replay("data: 1\n\ndata: 2\n\ndata: 3\n\n", util::Duration::from_millis(40));
  EXPECT_EQ(items.size(), 4u);
  // Four items are the bootstrap plus three frames, since a delay gives each frame its own item,
  // and 3 × 40 ms sets the lower bound on elapsed time.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 120ms);  // one pause after each of the three
}

TEST(Replay, RestoresTheCurrentRequestsPlaceholders) {
  auto map = guardrail::redaction_map::RedactionMap::create();
  std::string ph = map->placeholder_for("sk-secret");
  metrics::MetricsRegistry metrics;
  auto items = replay("data: {\"choices\":[{\"delta\":{\"content\":\"key " + ph + "\"}}]}\n\ndata: [DONE]\n\n", {}, map, metrics);
  EXPECT_EQ(joined(items), kBootstrap + "data: {\"choices\":[{\"delta\":{\"content\":\"key sk-secret\"}}]}\n\ndata: [DONE]\n\n");
  // One placeholder restored counts once in the registry passed to the replay.
  EXPECT_EQ(metrics.redaction_restores_total().get(), 1.0);
  // Without a map the placeholder stays visible.
  auto plain = replay("data: {\"choices\":[{\"delta\":{\"content\":\"" + ph + "\"}}]}\n\n", {});
  // plain[1] is the first item after the bootstrap. Without a delay it carries the body, which
  // must still hold the placeholder text.
  EXPECT_NE(plain[1].find(ph), std::string::npos);
}

TEST(Replay, RestoresAPlaceholderCutOverStoredFrames) {
  auto map = guardrail::redaction_map::RedactionMap::create();
  map->placeholder_for("sk-secret");
  const std::string cut = R"(data: {"choices":[{"index":0,"delta":{"content":"key [REDACTED_"}}]})" "\n\n"
                          R"(data: {"choices":[{"index":0,"delta":{"content":"SECRET_1]."}}]})" "\n\n";
  // The expected frames list delta before index, so a frame that goes through restoring is
  // re-serialised with sorted members. The cut placeholder's start is held back from the first
  // frame and joined to the second before the secret is put in.
  EXPECT_EQ(joined(replay(cut + "data: [DONE]\n\n", {}, map)),
            kBootstrap + R"(data: {"choices":[{"delta":{"content":"key "},"index":0}]})" "\n\n"
                         R"(data: {"choices":[{"delta":{"content":"sk-secret."},"index":0}]})" "\n\n"
                         "data: [DONE]\n\n");
  // A stored stream whose text never ends sends its held end last, after a pause of its own.
  const std::string open = R"(data: {"choices":[{"index":0,"delta":{"content":"a [RED"}}]})" "\n\n";
  // The held "[RED" never completes into a placeholder, so it is sent as a third item of its own
  // after the last stored frame.
  EXPECT_EQ(replay(open, util::Duration::from_millis(1), map),
            (std::vector<std::string>{kBootstrap, R"(data: {"choices":[{"delta":{"content":"a "},"index":0}]})" "\n\n",
                                      R"(data: {"choices":[{"delta":{"content":"[RED"},"index":0}]})" "\n\n"}));
}

}  // namespace replay_cases
