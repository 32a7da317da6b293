/*
 * Tests the eviction of expired values at three levels. sweep_batch and sweep_stale delete rows of
 * sse_cache whose 8-byte expiry header has passed. They find those rows through the
 * sse_cache_expiry index and commit in bounded batches, so writers can get in between. run_every
 * schedules ticks, and each tick finishes through a done callback. start_eviction_worker combines
 * these: it sweeps once per interval and logs the count when rows were deleted. RawDb opens the
 * same file next to the Store, so tests can plant and inspect raw rows directly.
 */
#include "cache/eviction.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "cache/database.hpp"
#include "cache/test_support.hpp"
#include "logging/filter.hpp"
#include "runtime/blocking.hpp"
#include "util/clock.hpp"

namespace cache::eviction {
namespace {

using cache::testing::eventually;
using cache::testing::RawDb;
using cache::testing::TempDir;
using cache::testing::with_header;
using store::Store;
using namespace std::chrono_literals;

// The default 60 s TTL is non-zero, which the worker tests need for a sweep to start. The helper
// throws with the error's debug text so a failed open stops the test at once.
Store open_store(const std::string& path, util::Duration ttl = util::Duration::from_secs(60)) {
  auto s = Store::open(path, {ttl, false});
  if (!s) throw std::runtime_error(s.error().debug());
  return std::move(*s);
}

// A row is deleted only when its expiry is positive and strictly before now. Rows without a full
// header, or starting with "{", stay in place, unlike decode, which drops short values. The kLate
// group shows that the first header byte decides near the brace range. A header starting 0x7B is
// taken for a brace value and kept, although it is older than now. Headers just below and just
// above it are swept.
TEST(SweepTest, DeletesOnlyValuesWhoseExpiryHasPassed) {
  constexpr std::int64_t kNow = 1'700'000'000'000'000'000;
  // After the year 2250 expiry headers begin with "{", as values without expiry do.
  constexpr std::int64_t kLate = 0x7C00'0000'0000'0010;
  struct Case {
    const char* key;
    std::string value;
    bool kept;
  };
  struct Group {
    std::int64_t now;
    std::vector<Case> cases;
  };
  const Group groups[] = {
      {kNow,
       {
           {"expiry equal to now", with_header(kNow, "{}"), true},
           {"one ns before now", with_header(kNow - 1, "{}"), false},
           {"long expired", with_header(1, "{}"), false},
           {"future", with_header(kNow + 1, "{}"), true},
           {"zero expiry", with_header(0, "{}"), true},
           {"negative expiry", with_header(-1, "{}"), true},
           {"most negative expiry", with_header(INT64_MIN, "{}"), true},
           {"brace value", "{\"old\":true}", true},
           {"brace, short", "{", true},
           {"empty", "", true},
           {"one byte", "\x01", true},
           {"seven bytes", std::string("\x00\x00\x00\x00\x00\x00\x01", 7), true},
           {"header only, expired", with_header(kNow - 5), false},
       }},
      {kLate,
       {
           {"brace value", "{\"old\":true}", true},
           {"header that begins with a brace", with_header(0x7B00'0000'0000'0001, "{}"), true},
           {"last header before the brace", with_header(0x7AFF'FFFF'FFFF'FFFF, "{}"), false},
           {"header past the brace", with_header(0x7C00'0000'0000'0001, "{}"), false},
           {"expiry equal to now", with_header(kLate, "{}"), true},
           {"negative expiry", with_header(-1, "{}"), true},
       }},
  };
  for (const auto& g : groups) {
    SCOPED_TRACE(g.now);
    TempDir dir;
    Store store = open_store(dir.file("c.db"));
    RawDb raw(dir.file("c.db"));
    // expected counts the rows the sweep must remove, and is compared against its return value.
    std::uint64_t expected = 0;
    for (const auto& c : g.cases) {
      raw.put(c.key, c.value);
      if (!c.kept) ++expected;
    }
    auto deleted = sweep_stale(store.db(), g.now);
    ASSERT_TRUE(deleted.has_value()) << deleted.error().debug();
    EXPECT_EQ(*deleted, expected);
    for (const auto& c : g.cases) EXPECT_EQ(raw.get(c.key).has_value(), c.kept) << c.key;

    // A second sweep at the same now finds nothing, so one sweep leaves no expired row behind.
    auto again = sweep_stale(store.db(), g.now);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, 0u);
  }
}

TEST(SweepTest, WorksThroughBoundedBatches) {
  constexpr std::int64_t kNow = 1'700'000'000'000'000'000;
  TempDir dir;
  Store store = open_store(dir.file("c.db"));
  RawDb raw(dir.file("c.db"));
  // A single transaction makes the 310 inserts quick.
  raw.exec("BEGIN");
  for (int i = 0; i < 300; ++i) raw.put("old-" + std::to_string(i), with_header(kNow - 1 - i, "{}"));
  for (int i = 0; i < 10; ++i) raw.put("new-" + std::to_string(i), with_header(kNow + 1 + i, "{}"));
  raw.exec("COMMIT");

  // One batch removes some but not all of the 300 expired rows and sets more. sweep_stale then
  // repeats batches until none are left, and only the 10 live rows remain.
  auto first = sweep_batch(store.db(), kNow);
  ASSERT_TRUE(first.has_value()) << first.error().debug();
  EXPECT_GT(first->deleted, 0u);
  EXPECT_LT(first->deleted, 300u);
  EXPECT_TRUE(first->more);
  auto rest = sweep_stale(store.db(), kNow);
  ASSERT_TRUE(rest.has_value()) << rest.error().debug();
  EXPECT_EQ(first->deleted + *rest, 300u);
  EXPECT_EQ(raw.count_rows("SELECT count(*) FROM sse_cache"), 10);
}

// Keys another program stored as bytes are found by the expiry index but never match a
// key given as text: whole batches of them delete nothing, and the sweep must still end.
TEST(SweepTest, EndsWhenABatchCanDeleteNothing) {
  constexpr std::int64_t kNow = 1'700'000'000'000'000'000;
  TempDir dir;
  Store store = open_store(dir.file("c.db"));
  RawDb raw(dir.file("c.db"));
  raw.exec("BEGIN");
  // The keys are BLOBs, so deletes keyed by text match none of them. The header makes each row
  // read as expired at kNow.
  for (int i = 0; i < 300; ++i) {
    const std::string sql = "INSERT INTO sse_cache (key, value) VALUES (CAST('b-" + std::to_string(i) +
                            "' AS BLOB), x'17' || zeroblob(7) || CAST('{}' AS BLOB))";
    raw.exec(sql.c_str());
  }
  raw.exec("COMMIT");
  // The sweep runs on another thread with a 60-second limit, so an endless loop fails the test
  // instead of hanging it.
  auto sweep = std::async(std::launch::async, [&] { return sweep_stale(store.db(), kNow); });
  ASSERT_EQ(sweep.wait_for(60s), std::future_status::ready) << "the sweep goes round for ever";
  auto deleted = sweep.get();
  ASSERT_TRUE(deleted.has_value()) << deleted.error().debug();
  EXPECT_EQ(*deleted, 0u);
}

// The sweep reads its keys before its write transaction: a value stored under one of
// them meanwhile must survive.
TEST(SweepTest, SparesAValueStoredMeanwhile) {
  constexpr std::int64_t kNow = 1'700'000'000'000'000'000;
  TempDir dir;
  Store store = open_store(dir.file("c.db"));
  RawDb raw(dir.file("c.db"));
  raw.put("k", with_header(kNow - 1, "{}"));
  raw.put("other", with_header(kNow - 1, "{}"));

  // The open write transaction lets the sweeper read both expired keys and then block on its own
  // write.
  raw.exec("BEGIN IMMEDIATE");  // the sweep reads the keys, then waits for this writer
  std::thread sweeper([&] {
    auto deleted = sweep_stale(store.db(), kNow);
    ASSERT_TRUE(deleted.has_value()) << deleted.error().debug();
    EXPECT_EQ(*deleted, 1u);
  });
  // The pause gives the sweeper time to read the keys before k is rewritten.
  std::this_thread::sleep_for(100ms);
  // k gets a future expiry inside the open transaction. The sweep must check the expiry again when
  // it deletes, so only other goes and the count is 1.
  raw.put("k", with_header(kNow + 1, "{}"));
  raw.exec("COMMIT");
  sweeper.join();
  EXPECT_EQ(raw.get("k"), with_header(kNow + 1, "{}"));
  EXPECT_FALSE(raw.get("other").has_value());
}

// The sweep must find expired values in the expiry index, without reading any value:
// a query that no longer matches the index would read the whole file again.
TEST(SweepTest, ExpiredKeysComeFromTheExpiryIndex) {
  TempDir dir;
  Store store = open_store(dir.file("c.db"));
  RawDb raw(dir.file("c.db"));
  // The plan must show a range search with both bounds on the expression index; a full scan would
  // read every value.
  std::string plan = raw.query_plan(store::sql_text(store::Sql::ExpiredKeys));
  EXPECT_NE(plan.find("USING INDEX sse_cache_expiry (<expr>>? AND <expr><?)"), std::string::npos) << plan;
}

// A file from before the expiry index gets it at open, and stays readable.
TEST(SweepTest, FileWithoutTheExpiryIndexGetsIt) {
  constexpr std::int64_t kNow = 1'700'000'000'000'000'000;
  TempDir dir;
  const std::string path = dir.file("c.db");
  const entry::Entry fresh{"fresh", "x", "m", 1};
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_close(db);
    RawDb raw(path);
    raw.exec("PRAGMA journal_mode=WAL");
    raw.exec("CREATE TABLE sse_cache (key TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID");
    raw.put("old", with_header(kNow - 1, "{}"));
    // The INT64_MAX / 2 header is far past kNow, so fresh must survive the sweep and still
    // deserialize.
    raw.put("fresh", with_header(INT64_MAX / 2, fresh.serialize()));
  }
  Store store = open_store(path);
  RawDb raw(path);
  // Opening the store created the index.
  EXPECT_EQ(raw.count_rows("SELECT count(*) FROM sqlite_master WHERE name = 'sse_cache_expiry'"), 1);
  auto deleted = sweep_stale(store.db(), kNow);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().debug();
  EXPECT_EQ(*deleted, 1u);
  EXPECT_EQ(*store.get("fresh"), fresh);
}

// A writer that comes while a long sweep runs waits for one batch, not the sweep.
TEST(SweepTest, AWriteGetsInBetweenBatches) {
  constexpr std::int64_t kNow = 1'700'000'000'000'000'000;
  constexpr int kRows = 20'000;
  TempDir dir;
  Store store = open_store(dir.file("c.db"));
  RawDb raw(dir.file("c.db"));
  raw.exec("BEGIN");
  // 20'000 expired rows with 200-byte bodies make the sweep long enough to need many batches.
  for (int i = 0; i < kRows; ++i)
    raw.put("old-" + std::to_string(i), with_header(kNow - 1, std::string(200, 'x')));
  raw.exec("COMMIT");

  std::atomic<bool> swept{false};
  std::thread sweeper([&] {
    ASSERT_TRUE(sweep_stale(store.db(), kNow).has_value());
    swept = true;
  });
  while (raw.count_rows("SELECT count(*) FROM sse_cache") == kRows) std::this_thread::sleep_for(1ms);
  // If this put had waited for the whole sweep, swept would already be true when it returned.
  ASSERT_TRUE(store.put(entry::Entry{"new", "x", "m", 1}).has_value());
  const bool sweep_over_before_the_write = swept.load();
  sweeper.join();
  EXPECT_FALSE(sweep_over_before_the_write) << "the write waited for the whole sweep";
  // Only new remains, so every old row was swept and the write was kept.
  EXPECT_EQ(raw.count_rows("SELECT count(*) FROM sse_cache"), 1);
}

// A dropped table makes the sweep report zero deletions, not an error.
TEST(SweepTest, MissingTableCountsAsNothingToDelete) {
  TempDir dir;
  Store store = open_store(dir.file("c.db"));
  RawDb(dir.file("c.db")).exec("DROP TABLE sse_cache");
  auto deleted = sweep_stale(store.db(), util::unix_now_nanos());
  ASSERT_TRUE(deleted.has_value()) << deleted.error().debug();
  EXPECT_EQ(*deleted, 0u);
}

TEST(TickerTest, LateTicksFollowAtOnceUntilTheScheduleIsMet) {
  constexpr auto kInterval = 200ms;
  boost::asio::io_context io;
  std::vector<std::chrono::steady_clock::time_point> ticks;
  auto start = std::chrono::steady_clock::now();
  // Each tick calls done at once, so only the blocked thread can delay the ticks.
  run_every(io, util::Duration::from_millis(200), [&](std::function<void()> done) {
    ticks.push_back(std::chrono::steady_clock::now());
    done();
  });
  // Hold the only thread well past three intervals, as a long sweep would.
  boost::asio::post(io, [] { std::this_thread::sleep_for(700ms); });
  while (ticks.size() < 3 && std::chrono::steady_clock::now() - start < 10s) io.run_one_for(50ms);

  // No tick fires early: tick k comes no sooner than (k + 1) intervals after start, that is 200,
  // 400 and 600 ms. All three were due when the 700 ms hold ended.
  ASSERT_GE(ticks.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_GE(ticks[k] - start, kInterval * static_cast<int>(k + 1));
  // The three overdue ticks came back to back, not one interval apart.
  EXPECT_LT(ticks[2] - ticks[0], kInterval);
}

// A tick's work that ends on another thread holds back the next tick until it is done.
TEST(TickerTest, NextTickWaitsUntilTheLastIsDone) {
  using Clock = std::chrono::steady_clock;
  boost::asio::io_context io;
  std::mutex mu;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> spans;  // tick, done
  std::vector<std::thread> workers;
  // Ticks are due every 20 ms, but each tick's work takes 60 ms on its own thread and calls done
  // only at the end.
  run_every(io, util::Duration::from_millis(20), [&](std::function<void()> done) {
    auto started = Clock::now();
    workers.emplace_back([&, started, done = std::move(done)] {
      std::this_thread::sleep_for(60ms);
      {
        std::lock_guard guard(mu);
        spans.emplace_back(started, Clock::now());
      }
      done();
    });
  });
  auto until = Clock::now() + 10s;
  for (;;) {
    // Every handler, and so every push to workers, runs on this thread. spans is shared with the
    // worker threads and guarded by mu.
    io.run_one_for(10ms);
    std::lock_guard guard(mu);
    if (spans.size() >= 3 || Clock::now() > until) break;
  }
  // Stopping the context first means no new worker starts while the existing ones are joined.
  io.stop();
  for (auto& w : workers) w.join();
  ASSERT_GE(spans.size(), 3u);
  // Each tick starts no earlier than the end of the previous tick's work.
  for (std::size_t k = 1; k < spans.size(); ++k) EXPECT_GE(spans[k].first, spans[k - 1].second) << k;
}

// Sweeps run on pool_, a one-thread pool handed to the store, while io_ runs the timers. Logging
// at info level lets the sweep's log line reach stdout.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> rejected;
    logging::install(logging::Filter::parse("info", rejected));
  }
  // Installs a default-built filter again, so the info level does not carry over to later tests.
  void TearDown() override { logging::install(logging::Filter()); }

  Store open(const std::string& path, util::Duration ttl = util::Duration::from_secs(60)) {
    auto s = Store::open(path, {ttl, false, runtime::BlockingPool(pool_)});
    if (!s) throw std::runtime_error(s.error().debug());
    return std::move(*s);
  }

  // Runs the loop until `done` holds (or a few seconds pass).
  template <class F>
  void run_until(F done) {
    // Caps the wait at 10 s, so a sweep that never comes fails the test instead of hanging it.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < until) io_.run_one_for(10ms);
  }

  // Waits for the sweep under way, if any; no sweep starts after.
  void drain() { pool_->join(); }

  boost::asio::io_context io_;
  // Declared after the context: a sweep still running ends before the context goes.
  std::shared_ptr<boost::asio::thread_pool> pool_ = std::make_shared<boost::asio::thread_pool>(1);
};

TEST_F(WorkerTest, FirstSweepComesOneIntervalAfterStart) {
  TempDir dir;
  Store store = open(dir.file("c.db"));
  RawDb raw(dir.file("c.db"));
  // gone expired a second ago and kept expires in an hour, so one sweep must delete exactly one
  // row.
  raw.put("gone", with_header(util::unix_now_nanos() - 1'000'000'000, "{}"));
  raw.put("kept", with_header(util::unix_now_nanos() + 3'600'000'000'000, "{}"));

  ::testing::internal::CaptureStdout();
  auto start = std::chrono::steady_clock::now();
  start_eviction_worker(io_, store, util::Duration::from_millis(150));
  // 30 ms is well short of the 150 ms interval, so gone must still be present at this point.
  io_.run_for(30ms);
  bool present_early = raw.get("gone").has_value();
  run_until([&] { return !raw.get("gone").has_value(); });
  auto elapsed = std::chrono::steady_clock::now() - start;
  drain();
  std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_TRUE(present_early) << "swept at start";
  EXPECT_FALSE(raw.get("gone").has_value());
  EXPECT_TRUE(raw.get("kept").has_value());
  EXPECT_GE(elapsed, 150ms);
  // The sweep logs one INFO line that carries the number of rows deleted.
  EXPECT_NE(out.find(R"("level":"INFO","fields":{"message":"cache eviction sweep","deleted":1},)"
                     R"("target":"palvo_proxy::cache::eviction"})"),
            std::string::npos)
      << out;
}

// The sweep waits on the database; the context that runs the worker's timer (and, in
// the server, the accept loops and the signals) must go on meanwhile.
TEST_F(WorkerTest, SweepDoesNotHoldUpTheTimerContext) {
  TempDir dir;
  Store store = open(dir.file("c.db"));
  RawDb raw(dir.file("c.db"));
  raw.put("gone", with_header(util::unix_now_nanos() - 1'000'000'000, "{}"));
  // Holding the write lock makes the first sweep, due at 50 ms, block on the database.
  raw.exec("BEGIN IMMEDIATE");  // the sweep's write transaction now waits

  std::atomic<bool> probe_fired{false};
  // If the sweep held up io_, this timer could not fire while the lock is held.
  boost::asio::steady_timer probe(io_, 300ms);  // well after the first sweep began
  probe.async_wait([&](boost::system::error_code) { probe_fired = true; });
  ::testing::internal::CaptureStdout();
  start_eviction_worker(io_, store, util::Duration::from_millis(50));
  std::thread runner([&] { io_.run(); });
  const bool fired_while_blocked = eventually([&] { return probe_fired.load(); });
  // Committing releases the sweep, which then removes gone.
  raw.exec("COMMIT");
  EXPECT_TRUE(eventually([&] { return !raw.get("gone").has_value(); }));
  // io_ is stopped before the pool is drained, so no further sweep gets scheduled.
  io_.stop();
  runner.join();
  drain();
  ::testing::internal::GetCapturedStdout();

  EXPECT_TRUE(fired_while_blocked) << "the timer context waited for the sweep";
}

TEST_F(WorkerTest, SweepsThatDeleteNothingAreSilent) {
  TempDir dir;
  Store store = open(dir.file("c.db"));
  ::testing::internal::CaptureStdout();
  start_eviction_worker(io_, store, util::Duration::from_millis(20));
  // Several ticks run over an empty store; with nothing deleted, nothing is logged.
  io_.run_for(150ms);
  drain();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(WorkerTest, NotStartedWithoutTtlOrInterval) {
  TempDir dir;
  {
    Store no_ttl = open(dir.file("a.db"), util::Duration{});
    start_eviction_worker(io_, no_ttl, util::Duration::from_millis(10));
    // run returns the number of handlers it ran. Zero shows that the worker queued nothing for a
    // store with a zero TTL.
    EXPECT_EQ(io_.run(), 0u);  // nothing was queued
  }
  Store store = open(dir.file("b.db"));
  // restart is needed because run returned when it ran out of work, which leaves the context
  // stopped.
  io_.restart();
  // A zero interval likewise starts nothing, even on a store with a TTL.
  start_eviction_worker(io_, store, util::Duration{});
  EXPECT_EQ(io_.run(), 0u);
}

}  // namespace
}  // namespace cache::eviction
