/*
 * Tests the stream processing pipeline against a real cache store kept in a per-test SQLite file
 * whose writes run on a one-thread pool. Each test wraps scripted or generated upstream items in
 * `create_processing_pipeline` and pulls the result to its end. It checks the bytes the client
 * gets: the bootstrap comment first, frames rebuilt or passed through, placeholders restored, the
 * tail unparsed. It also checks what reaches the store. Store writes are posted to the pool, so
 * counts are read only after `rows_after_jobs` has waited for the queued jobs.
 */
#include "proxy/pipeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>

#include <sqlite3.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "support/async_run.hpp"
#include "support/log_capture.hpp"

namespace {

using runtime::StreamItem;
using testing_support::chunks;
using testing_support::collect;
using testing_support::run_awaitable;
using testing_support::ScriptedStream;

// Every pipeline output in these tests opens with this chunk before any upstream byte, so `relay`
// subtracts its size to get the bytes sent from upstream.
const std::string kBootstrap = ": quorvanel bootstrap stream\n\n";

class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name carries the test name as well as the pid, so each test opens its own database file
    // and no rows carry over between tests.
    dir_ = std::filesystem::temp_directory_path() / ("palvo-pipe-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // Dereferencing the open result assumes it succeeded. The callback gets the store's row count
    // and mirrors it into the `cache_entries` gauge, which the first test reads back as 1.0.
    store_.emplace(*cache::store::Store::open(
        (dir_ / "c.db").string(),
        {util::Duration::from_secs(60), true, runtime::BlockingPool(pool_),
         [m = metrics_](std::uint64_t rows) { m.cache_entries().set(static_cast<double>(rows)); }}));
  }
  // The store is dropped first, then the pool is joined so any posted job finishes, and only then
  // is the directory with the database file removed.
  void TearDown() override {
    store_.reset();
    pool_->join();
    std::filesystem::remove_all(dir_);
  }

  // The model is always "m", which the stored entry must carry. An empty key stores nothing, and
  // `anthropic` selects which frame counts as completion: `[DONE]` does not complete a stream on
  // that route, `message_stop` does.
  runtime::ByteStreamPtr pipeline(runtime::ByteStreamPtr upstream, std::string key, bool anthropic = false,
                                  std::shared_ptr<guardrail::redaction_map::RedactionMap> map = nullptr) {
    proxy::pipeline::PipelineContext ctx{std::move(key), "m", metrics_, std::move(map), anthropic};
    return proxy::pipeline::create_processing_pipeline(std::move(upstream), *store_, std::move(ctx));
  }

  // Drives the pipeline to its end synchronously and returns every item, the final end or error
  // item included.
  std::vector<StreamItem> run(std::vector<StreamItem> upstream, std::string key, bool anthropic = false,
                              std::shared_ptr<guardrail::redaction_map::RedactionMap> map = nullptr) {
    auto p = pipeline(std::make_unique<ScriptedStream>(std::move(upstream)), std::move(key), anthropic, std::move(map));
    return run_awaitable(collect(*p));
  }

  // The pool's one thread runs jobs in order: once a job posted now has run, every
  // cache write posted before it has finished.
  std::uint64_t rows_after_jobs() {
    std::promise<void> done;
    boost::asio::post(*pool_, [&done] { done.set_value(); });
    done.get_future().wait();
    // The count is read only after the barrier job, so it includes every write posted by the runs
    // before it.
    return *store_->count();
  }

  // Concatenates `data` of all items, not just chunks; an error item carries its message there, so
  // callers pop it first.
  static std::string joined(const std::vector<StreamItem>& items) {
    std::string out;
    for (const auto& i : items) out += i.data;
    return out;
  }

  // Only chunk items are kept, so the end or error marker never appears in the list.
  static std::vector<std::string> datas(const std::vector<StreamItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) {
      if (i.is_chunk()) out.push_back(i.data);
    }
    return out;
  }

  // A single thread is what makes the barrier in `rows_after_jobs` hold.
  std::shared_ptr<boost::asio::thread_pool> pool_ = std::make_shared<boost::asio::thread_pool>(1);
  std::filesystem::path dir_;
  // Optional so it can be opened once the directory exists and closed before the pool is joined.
  std::optional<cache::store::Store> store_;
  metrics::MetricsRegistry metrics_;
};

TEST_F(Pipeline, FramesGoOutAsTheyCompleteAndTheRawBytesAreStored) {
  // Frame a is out before the rest arrives; frames completed by one read share an item.
  auto items = run(chunks({"data: a\r\n\r", "\ndata: b\n", "\ndata: [DONE]\n\n"}), "k1");
  // Frame a is completed by the second read's leading line feed and goes out rebuilt with line
  // feeds only.
  EXPECT_EQ(datas(items), (std::vector<std::string>{kBootstrap, "data: a\n\n", "data: b\n\ndata: [DONE]\n\n"}));
  EXPECT_TRUE(items.back().is_end());
  ASSERT_EQ(rows_after_jobs(), 1u);
  auto entry = store_->get("k1");
  ASSERT_TRUE(entry && entry->has_value());
  // The store keeps the upstream bytes as they came, carriage returns included, unlike the client
  // copy.
  EXPECT_EQ((*entry)->raw_sse, "data: a\r\n\r\ndata: b\n\ndata: [DONE]\n\n");
  EXPECT_EQ((*entry)->model, "m");
  EXPECT_EQ(metrics_.cache_entries().get(), 1.0);
}

TEST_F(Pipeline, WhatIsNotStored) {
  struct Case {
    const char* name;
    std::vector<StreamItem> upstream;
    std::string key;
    bool anthropic;
  };
  // The completion frame must be a whole frame ending in a blank line and read exactly: in the
  // tail, with a trailing space, or in the other route's form, it does not count.
  std::vector<Case> cases = {
      {"no key", chunks({"data: [DONE]\n\n"}), "", false},
      {"no completion frame", chunks({"data: x\n\n"}), "k", false},
      {"completion only in the tail", chunks({"data: x\n\ndata: [DONE]"}), "k", false},
      {"done line with a trailing blank", chunks({"data: [DONE] \n\n"}), "k", false},
      {"openai done on the anthropic route", chunks({"data: [DONE]\n\n"}), "k", true},
      {"empty body", {}, "k", false},
  };
  for (auto& c : cases) {
    auto items = run(std::move(c.upstream), c.key, c.anthropic);
    EXPECT_EQ(items.front().data, kBootstrap) << c.name;
    EXPECT_TRUE(items.back().is_end()) << c.name;
    // The same store serves every case, so zero after each case means no case stored a row.
    EXPECT_EQ(rows_after_jobs(), 0u) << c.name;
  }
}

// Frames already in their rebuilt form go out as they came, the others rebuilt: the
// client sees the same bytes whichever way a frame took.
TEST_F(Pipeline, FramesSentInRebuiltFormAndOthersMixWithinAChunk) {
  struct Case {
    const char* name;
    std::vector<StreamItem> upstream;
    std::vector<std::string> client;  // after the bootstrap
  };
  // A leading empty frame goes out as one line feed, and a frame's leading line feed is dropped. A
  // lone carriage return inside a line stays. A partial frame waits for the read that completes it
  // and leaves with whatever else that read completed.
  std::vector<Case> cases = {
      {"one chunk of such frames", chunks({"data: a\n\ndata: b\n\n"}), {"data: a\n\ndata: b\n\n"}},
      {"crlf frame between them", chunks({"data: a\n\ndata: b\r\n\r\ndata: c\n\n"}), {"data: a\n\ndata: b\n\ndata: c\n\n"}},
      {"blank frame first", chunks({"\n\ndata: a\n\n"}), {"\ndata: a\n\n"}},
      {"frame starting with a line feed", chunks({"\nx\n\ndata: a\n\n"}), {"x\n\ndata: a\n\n"}},
      {"cr inside a line", chunks({"data: a\rb\n\n"}), {"data: a\rb\n\n"}},
      {"whole frames, then a part", chunks({"data: a\n\ndata: b", "\n\n"}), {"data: a\n\n", "data: b\n\n"}},
      {"chunk ending a kept part", chunks({"data: a", "\n\ndata: b\n\n"}), {"data: a\n\ndata: b\n\n"}},
  };
  for (auto& c : cases) {
    auto items = run(std::move(c.upstream), "");
    auto got = datas(items);
    ASSERT_FALSE(got.empty()) << c.name;
    // Drops the bootstrap so only upstream-derived chunks are compared.
    got.erase(got.begin());
    EXPECT_EQ(got, c.client) << c.name;
  }
}

TEST_F(Pipeline, TailGoesOutUnparsed) {
  auto items = run(chunks({"data: 1\n\nevent: x\r\ndata: 2"}), "");
  // Bytes after the last blank line are sent as one final chunk with their carriage return kept,
  // not rebuilt as a frame.
  EXPECT_EQ(datas(items), (std::vector<std::string>{kBootstrap, "data: 1\n\n", "event: x\r\ndata: 2"}));
}

TEST_F(Pipeline, UpstreamFailureEndsWithAnErrorAndStoresNothing) {
  std::vector<StreamItem> up = chunks({"data: [DONE]\n\n"});
  up.push_back(StreamItem::error("io", "connection dropped"));
  auto items = run(std::move(up), "k");
  ASSERT_TRUE(items.back().is_error());
  // The upstream "io" kind reaches the client as "connection reset" with its message kept. Nothing
  // is stored even though a completion frame arrived before the failure.
  EXPECT_EQ(items.back().error_kind, "connection reset");
  EXPECT_EQ(items.back().data, "connection dropped");
  EXPECT_EQ(rows_after_jobs(), 0u);
}

TEST_F(Pipeline, RestoresAPlaceholderCutOverChunksAndStoresWhatTheUpstreamSent) {
  auto map = guardrail::redaction_map::RedactionMap::create();
  map->placeholder_for("sk-live-1");
  const std::vector<std::string_view> upstream = {
      R"(data: {"choices":[{"index":0,"delta":{"content":"key [REDAC"}}]})" "\n",
      "\n" R"(data: {"choices":[{"index":0,"delta":{"content":"TED_SECRET_1] ok"}}]})" "\n\ndata: [DONE]\n\n"};
  // The placeholder is split across both the frame and the chunk boundary. "key " goes out at
  // once, while "[REDAC" is held because it could begin a placeholder, then joined with the next
  // delta and replaced by the secret.
  auto items = run(chunks({upstream[0], upstream[1]}), "k", false, map);
  // Restored frames are rebuilt JSON, with "delta" now before "index".
  EXPECT_EQ(joined(items), kBootstrap +
                               R"(data: {"choices":[{"delta":{"content":"key "},"index":0}]})" "\n\n"
                               R"(data: {"choices":[{"delta":{"content":"sk-live-1 ok"},"index":0}]})" "\n\n"
                               "data: [DONE]\n\n");
  EXPECT_EQ(metrics_.redaction_restores_total().get(), 1.0);
  ASSERT_EQ(rows_after_jobs(), 1u);
  // The store gets the upstream bytes with the placeholder still in them, not the restored secret.
  EXPECT_EQ((*store_->get("k"))->raw_sse, std::string(upstream[0]) + std::string(upstream[1]));
}

TEST_F(Pipeline, HeldTextGoesOutBeforeTheTailAndBeforeAnUpstreamFailure) {
  auto map = guardrail::redaction_map::RedactionMap::create();
  map->placeholder_for("sk-live-1");
  const std::string frame = R"(data: {"choices":[{"index":0,"delta":{"content":"a [RED"}}]})" "\n\n";
  const std::string held = R"(data: {"choices":[{"delta":{"content":"a "},"index":0}]})" "\n\n"
                           R"(data: {"choices":[{"delta":{"content":"[RED"},"index":0}]})" "\n\n";
  // The held "[RED" cannot be completed, so it leaves as its own rebuilt frame ahead of the
  // unparsed tail; the frame is split into "a " and "[RED".
  EXPECT_EQ(joined(run(chunks({frame, "data: unended"}), "", false, map)), kBootstrap + held + "data: unended");

  std::vector<StreamItem> failing = chunks({frame});
  failing.push_back(StreamItem::error("io", "connection dropped"));
  auto items = run(std::move(failing), "", false, map);
  ASSERT_TRUE(items.back().is_error());
  items.pop_back();
  EXPECT_EQ(joined(items), kBootstrap + held);
}

TEST_F(Pipeline, AMapWithoutPlaceholdersLeavesFramesAsTheyCame) {
  const std::vector<std::string_view> upstream = {"data: { \"b\" : 1, \"a\": \"[RED\" }\n\n", "data: [DONE]\n\n"};
  // With nothing registered, even a "[RED" prefix and uneven JSON spacing go out byte for byte,
  // unparsed.
  EXPECT_EQ(joined(run(chunks({upstream[0], upstream[1]}), "", false, guardrail::redaction_map::RedactionMap::create())),
            kBootstrap + std::string(upstream[0]) + std::string(upstream[1]));
}

// Gives a first chunk, `count` copies of a chunk, then a last chunk; counts the bytes
// handed out.
class RepeatStream final : public runtime::ByteStream {
 public:
  // `pulled` is a reference to the caller's counter, so the test can compare bytes read from
  // upstream with bytes sent. Empty first or last strings are skipped.
  RepeatStream(std::string first, std::string chunk, std::size_t count, std::string last, std::size_t& pulled)
      : first_(std::move(first)), chunk_(std::move(chunk)), count_(count), last_(std::move(last)), pulled_(pulled) {}
  boost::asio::awaitable<StreamItem> next() override {
    std::string out;
    if (!first_.empty()) {
      // Exchanging with an empty string makes the first chunk go out only once.
      out = std::exchange(first_, {});
    } else if (count_ > 0) {
      --count_;
      out = chunk_;
    } else if (!last_.empty()) {
      out = std::exchange(last_, {});
    } else {
      co_return StreamItem::end();
    }
    pulled_ += out.size();
    co_return StreamItem::chunk(std::move(out));
  }

 private:
  std::string first_;
  std::string chunk_;
  std::size_t count_;
  std::string last_;
  std::size_t& pulled_;
};

struct Relayed {
  std::string head;          // the client's first bytes after the bootstrap
  std::size_t bytes = 0;     // all bytes sent to the client
  std::size_t most_held = 0; // upstream bytes pulled and not yet sent, at most
  bool ended = false;
};

// Pulls the pipeline to its end, watching how far it reads ahead of what it sends.
Relayed relay(runtime::ByteStream& pipeline, const std::size_t& pulled) {
  // Stops at the first non-chunk item; `ended` is false when that item is an error.
  return run_awaitable([&]() -> boost::asio::awaitable<Relayed> {
    Relayed r;
    for (;;) {
      StreamItem item = co_await pipeline.next();
      if (!item.is_chunk()) {
        r.ended = item.is_end();
        co_return r;
      }
      r.bytes += item.data.size();
      // Each append takes at most 4096 bytes and appends stop once 4096 is reached, so `head`
      // stays under 8192 bytes.
      if (r.head.size() < 4096) r.head += item.data.substr(0, 4096);
      const std::size_t sent = r.bytes - kBootstrap.size();
      // Sends can exceed reads when frames are rebuilt larger, so the difference is clamped at
      // zero rather than wrapping around.
      r.most_held = std::max(r.most_held, pulled > sent ? pulled - sent : 0);
    }
  }());
}

TEST_F(Pipeline, AFrameThatNeverEndsIsRelayedAsItArrivesAndNotStored) {
  const std::string chunk(64 * 1024, 'x');
  // 32 chunks of 64 KiB push the single unbroken frame 2 MiB past the frame limit before its blank
  // line arrives.
  const std::size_t count = proxy::pipeline::kMaxFrameBytes / chunk.size() + 32;
  const std::string last = "\n\ndata: [DONE]\n\n";
  std::size_t pulled = 0;
  auto p = pipeline(std::make_unique<RepeatStream>("", chunk, count, last, pulled), "k");
  const Relayed r = relay(*p, pulled);
  EXPECT_TRUE(r.ended);
  // Every upstream byte reaches the client unchanged, and the frame, though followed by `[DONE]`,
  // is not stored.
  EXPECT_EQ(r.bytes, kBootstrap.size() + pulled);  // every byte, as it came
  // Once the frame passes the limit, the pipeline holds at most the limit plus one read before
  // sending.
  EXPECT_LE(r.most_held, proxy::pipeline::kMaxFrameBytes + chunk.size());
  EXPECT_EQ(rows_after_jobs(), 0u);

  // Text held back for a placeholder goes out before the long frame starts.
  auto map = guardrail::redaction_map::RedactionMap::create();
  map->placeholder_for("sk-live-1");
  pulled = 0;
  const std::string frame = R"(data: {"choices":[{"index":0,"delta":{"content":"[RED"}}]})" "\n\n";
  auto restoring = pipeline(std::make_unique<RepeatStream>(frame, chunk, count, last, pulled), "k", false, map);
  const Relayed held = relay(*restoring, pulled);
  EXPECT_TRUE(held.ended);
  EXPECT_LE(held.most_held, proxy::pipeline::kMaxFrameBytes + chunk.size());
  // The held "[RED" is flushed as an empty-content frame and a "[RED" frame before the first "x"
  // bytes.
  EXPECT_TRUE(held.head.starts_with(kBootstrap + R"(data: {"choices":[{"delta":{"content":""},"index":0}]})" "\n\n"
                                    R"(data: {"choices":[{"delta":{"content":"[RED"},"index":0}]})" "\n\nxxx"))
      << held.head.substr(0, 200);
}

TEST_F(Pipeline, AStreamBeyondTheCaptureBoundIsNotStored) {
  std::string chunk;
  while (chunk.size() < 1024 * 1024) chunk += "data: " + std::string(1000, 'y') + "\n\n";
  // Chunks of whole 1008-byte frames, each chunk a little over 1 MiB. One more chunk than fits in
  // the capture bound pushes the stream past it, so even a completed stream is sent in full but
  // not stored.
  const std::size_t count = proxy::pipeline::kMaxCaptureBytes / chunk.size() + 1;
  std::size_t pulled = 0;
  auto p = pipeline(std::make_unique<RepeatStream>("", chunk, count, "data: [DONE]\n\n", pulled), "k");
  const Relayed r = relay(*p, pulled);
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.bytes, kBootstrap.size() + pulled);
  EXPECT_EQ(rows_after_jobs(), 0u);
}

TEST_F(Pipeline, AnthropicStreamCompletesOnMessageStop) {
  auto items = run(chunks({"event: message_stop\ndata: {}\n\n"}), "k", true);
  EXPECT_TRUE(items.back().is_end());
  EXPECT_EQ(rows_after_jobs(), 1u);
}

// Streams that complete faster than they can be stored are dropped, counted and noted,
// never held without bound; the others are all stored.
TEST_F(Pipeline, StreamsTheWriterCannotTakeAreDroppedAndCounted) {
  constexpr int kStreams = 600;
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "c.db").string().c_str(), &raw), SQLITE_OK);
  // Taking the write lock on a second connection blocks the store's writer, so completed streams
  // pile up in its write queue.
  ASSERT_EQ(sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);  // the writer waits
  testing_support::LogCapture logs("debug");
  for (int i = 0; i < kStreams; ++i) run(chunks({"data: x\n\n", "data: [DONE]\n\n"}), "k" + std::to_string(i));
  sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(raw);
  // Committing releases the writer; `finish_writes` must report 0 within the deadline before the
  // counts below are read.
  ASSERT_EQ(store_->finish_writes(std::chrono::steady_clock::now() + std::chrono::seconds(60)), 0u);

  const double dropped = metrics_.cache_evictions_total().with_label_values({"write_queue_full"}).get();
  EXPECT_GT(dropped, 0.0);
  // Each dropped write is logged once, and the stored rows and the `openai` store counter both
  // equal the streams minus the drops.
  EXPECT_EQ(logs.with_message("cache write dropped: the write queue is full").size(), static_cast<std::size_t>(dropped));
  EXPECT_EQ(static_cast<double>(*store_->count()), kStreams - dropped);
  EXPECT_EQ(metrics_.cache_stores_total().with_label_values({"openai"}).get(), kStreams - dropped);
}

TEST_F(Pipeline, StoredStreamIsNotedAtDebug) {
  testing_support::LogCapture logs("debug");
  run(chunks({"data: [DONE]\n\n"}), "k2");
  ASSERT_EQ(rows_after_jobs(), 1u);
  auto events = logs.with_message("cache stored after stream completion");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["level"], "DEBUG");
  // The event's target names the pipeline module under the `palvo_proxy` crate path.
  EXPECT_EQ(events[0]["target"], "palvo_proxy::proxy::pipeline");
}

}  // namespace
