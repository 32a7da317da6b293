// The store's writer: queued writes in batches, its bound, its failures, the row
// count it keeps, and the key index that answers misses.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "cache/eviction.hpp"
#include "cache/key_index.hpp"
#include "cache/log_throttle.hpp"
#include "cache/numbered_entry.hpp"
#include "cache/store.hpp"
#include "cache/test_support.hpp"
#include "support/log_capture.hpp"
#include "util/clock.hpp"

namespace cache::store {
namespace {

using cache::testing::eventually;
using cache::testing::numbered_entry;
using cache::testing::RawDb;
using cache::testing::TempDir;
using cache::testing::with_header;
using entry::Entry;
using namespace std::chrono_literals;

auto far() { return std::chrono::steady_clock::now() + 60s; }

class WriterTest : public ::testing::Test {
 protected:
  Store open(StoreOptions options = {util::Duration::from_secs(86400), true}) {
    options.blocking = runtime::BlockingPool(pool_);
    options.on_rows = [this](std::uint64_t rows) {
      std::lock_guard guard(mu_);
      reported_ = rows;
      ++reports_;
    };
    auto s = Store::open(dir_.file("c.db"), std::move(options));
    if (!s) throw std::runtime_error(s.error().debug());
    return std::move(*s);
  }
  std::int64_t reported() {
    std::lock_guard guard(mu_);
    return reported_;
  }
  // One report per commit that added rows.
  int reports() {
    std::lock_guard guard(mu_);
    return reports_;
  }
  void TearDown() override { pool_->join(); }

  TempDir dir_;
  std::shared_ptr<boost::asio::thread_pool> pool_ = std::make_shared<boost::asio::thread_pool>(2);
  std::mutex mu_;
  std::int64_t reported_ = -1;
  int reports_ = 0;
};

TEST_F(WriterTest, QueuedWritesAreStoredInOrderAndReported) {
  Store store = open();
  std::atomic<int> stored{0};
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(store.enqueue(numbered_entry(i % 150), [&] { ++stored; }));
  // The later value of a key queued twice wins.
  Entry last{"key-3", "data: last\n\n", "m", 7};
  ASSERT_TRUE(store.enqueue(last));
  EXPECT_EQ(store.finish_writes(far()), 0u);
  EXPECT_EQ(store.writes_pending(), 0u);
  EXPECT_EQ(stored.load(), 200);
  EXPECT_EQ(*store.count(), 150u);
  EXPECT_EQ(reported(), 150);
  EXPECT_EQ(*store.get("key-3"), last);
  EXPECT_EQ(*store.get("key-149"), numbered_entry(149));
}

// Streams completing one after another while the writer is busy share its
// transactions, rather than taking one each.
TEST_F(WriterTest, WritesArrivingCloseTogetherShareATransaction) {
  Store store = open();
  std::atomic<bool> first{false};
  ASSERT_TRUE(store.enqueue(numbered_entry(0), [&] { first = true; }));
  ASSERT_TRUE(eventually([&] { return first.load(); }));
  const int before = reports();
  constexpr int kStreams = 40;
  for (int i = 1; i <= kStreams; ++i) {
    ASSERT_TRUE(store.enqueue(numbered_entry(i)));
    std::this_thread::sleep_for(250us);  // a few thousand streams a second
  }
  ASSERT_EQ(store.finish_writes(far()), 0u);
  EXPECT_EQ(*store.count(), kStreams + 1u);
  EXPECT_LT(reports() - before, kStreams / 2);
}

// Waiting for company never strands a write: one at rest, and one right after a
// commit, are stored with no other write or the exit to push them.
TEST_F(WriterTest, ALoneWriteIsStoredWithoutAnotherToFollow) {
  const std::pair<const char*, runtime::BlockingPool> pools[] = {{"a pool", runtime::BlockingPool(pool_)},
                                                                 {"a thread per job", runtime::BlockingPool()}};
  for (const auto& [name, blocking] : pools) {
    SCOPED_TRACE(name);
    TempDir dir;
    auto store = Store::open(dir.file("c.db"), {util::Duration::from_secs(86400), true, blocking});
    ASSERT_TRUE(store.has_value());
    for (int i = 0; i < 2; ++i) {
      std::atomic<bool> stored{false};
      ASSERT_TRUE(store->enqueue(numbered_entry(i), [&] { stored = true; }));
      ASSERT_TRUE(eventually([&] { return stored.load(); })) << i;
      EXPECT_EQ(*store->get("key-" + std::to_string(i)), numbered_entry(i));
    }
    EXPECT_EQ(store->finish_writes(far()), 0u);
  }
}

// The count is kept from what each change does, never counted again: a replacement
// adds no row, and deletions of every kind take theirs away.
TEST_F(WriterTest, RowCountFollowsEveryChange) {
  constexpr std::int64_t kPast = 1'000'000'000;
  Store store = open();
  struct Step {
    const char* name;
    std::function<void()> change;
    std::int64_t rows;
  };
  const Step steps[] = {
      {"new keys", [&] { for (int i = 0; i < 5; ++i) ASSERT_TRUE(store.put(numbered_entry(i)).has_value()); }, 5},
      {"a replacement", [&] { ASSERT_TRUE(store.put(numbered_entry(2)).has_value()); }, 5},
      {"queued, one of them a replacement",
       [&] {
         ASSERT_TRUE(store.enqueue(numbered_entry(0)));
         ASSERT_TRUE(store.enqueue(numbered_entry(9)));
         ASSERT_EQ(store.finish_writes(far()), 0u);
       },
       6},
      {"a deletion", [&] { ASSERT_TRUE(delete_key(store.db(), "key-9").has_value()); }, 5},
      {"a deletion of an absent key", [&] { ASSERT_TRUE(delete_key(store.db(), "key-9").has_value()); }, 5},
      {"a lookup that drops an expired value",
       [&] {
         RawDb(dir_.file("c.db")).put("key-4", with_header(kPast, "{}"));
         ASSERT_FALSE(store.get("key-4")->has_value());
         ASSERT_TRUE(eventually([&] { return *store.count() == 4; }));
       },
       4},
      {"the sweep",
       [&] {
         RawDb raw(dir_.file("c.db"));
         raw.put("key-0", with_header(kPast, "{}"));
         raw.put("key-1", with_header(kPast, "{}"));
         auto swept = eviction::sweep_stale(store.db(), util::unix_now_nanos());
         ASSERT_TRUE(swept.has_value());
         ASSERT_EQ(*swept, 2u);
       },
       2},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_EQ(*store.count(), static_cast<std::uint64_t>(step.rows));
    EXPECT_TRUE(eventually([&] { return reported() == step.rows; })) << reported();
    EXPECT_EQ(store.rows(), static_cast<std::uint64_t>(step.rows));
  }
}

// Streams that complete faster than they can be stored are turned away, not held: the
// queue never grows past its bound, and what it took is all written.
TEST_F(WriterTest, AFullQueueTurnsWritesAway) {
  Store store = open();
  RawDb raw(dir_.file("c.db"));
  raw.exec("BEGIN IMMEDIATE");  // the writer waits behind this
  std::size_t accepted = 0;
  std::size_t deepest = 0;
  for (int i = 0; i < 1000; ++i) {
    if (store.enqueue(numbered_entry(i))) ++accepted;
    deepest = std::max(deepest, store.writes_pending());
  }
  EXPECT_GE(accepted, 256u);
  EXPECT_LE(accepted, 256u + 64u);  // the queue and the batch being written
  EXPECT_LE(deepest, 256u + 64u);
  raw.exec("COMMIT");
  EXPECT_EQ(store.finish_writes(far()), 0u);
  EXPECT_EQ(*store.count(), accepted);
}

// At exit the writes still waiting at the deadline are given up; the batch under way
// is finished.
TEST_F(WriterTest, FinishingGivesUpWhatStillWaitsAtTheDeadline) {
  Store store = open();
  RawDb raw(dir_.file("c.db"));
  raw.exec("BEGIN IMMEDIATE");
  std::size_t accepted = 0;
  for (int i = 0; i < 300; ++i) accepted += store.enqueue(numbered_entry(i)) ? 1 : 0;
  const std::size_t dropped = store.finish_writes(std::chrono::steady_clock::now() + 100ms);
  EXPECT_GT(dropped, 0u);
  raw.exec("COMMIT");
  ASSERT_TRUE(eventually([&] { return store.writes_pending() == 0; }));
  EXPECT_EQ(*store.count() + dropped, accepted);
  EXPECT_LE(*store.count(), 64u);
}

// One value the database refuses costs the rest of its batch nothing.
TEST_F(WriterTest, ARefusedWriteLeavesTheOthersOfItsBatch) {
  Store store = open();
  RawDb(dir_.file("c.db")).exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON sse_cache WHEN NEW.key = 'key-5' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  testing_support::LogCapture logs("error");
  RawDb raw(dir_.file("c.db"));
  raw.exec("BEGIN IMMEDIATE");  // all ten go in one batch
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(store.enqueue(numbered_entry(i)));
  raw.exec("COMMIT");
  EXPECT_EQ(store.finish_writes(far()), 0u);
  EXPECT_EQ(*store.count(), 9u);
  EXPECT_FALSE(store.get("key-5")->has_value());
  EXPECT_EQ(*store.get("key-6"), numbered_entry(6));
  auto lines = logs.with_message("cache put failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["fields"]["error"], "cache: storage: refused");
  EXPECT_EQ(lines[0]["target"], "palvo_proxy::cache::store");
}

// A full disk fails every write: one line, not one per stream.
TEST_F(WriterTest, RepeatedFailuresAreLoggedOnce) {
  Store store = open();
  RawDb(dir_.file("c.db")).exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON sse_cache BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  testing_support::LogCapture logs("error");
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(store.enqueue(numbered_entry(i)));
    if (i % 50 == 49) {
      ASSERT_EQ(store.finish_writes(far()), 0u);
    }
  }
  const auto periods = (std::chrono::steady_clock::now() - started) / 5s;
  EXPECT_EQ(*store.count(), 0u);
  auto lines = logs.with_message("cache put failed");
  ASSERT_GE(lines.size(), 1u);
  EXPECT_LE(lines.size(), static_cast<std::size_t>(periods) + 1);
  EXPECT_EQ(lines[0]["level"], "ERROR");
  EXPECT_EQ(lines[0]["fields"]["count"], 1);  // the others are held for the next line
}

TEST(LogThrottleTest, OneLinePerPeriodCountingTheEventsHeldBack) {
  using Clock = LogThrottle::Clock;
  const Clock::time_point t0{};
  LogThrottle throttle(5s);
  struct Event {
    Clock::duration at;
    std::optional<std::uint64_t> line;
  };
  const Event events[] = {
      {0s, 1},             // the first goes out at once
      {1s, std::nullopt},  // held back
      {4s, std::nullopt},
      {5s, 3},             // a period later: itself and the two held back
      {9s, std::nullopt},
      {30s, 2},
      {36s, 1},
  };
  for (const auto& e : events) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(e.at).count());
    EXPECT_EQ(throttle.admit(t0 + e.at), e.line);
  }
}

TEST(KeyIndexTest, SaysAbsentOnlyOfKeysNoRowHolds) {
  KeyIndex index;
  EXPECT_FALSE(index.may_hold("a"));
  index.add("a");
  index.add("a");  // written twice before the first deletion was seen
  index.add("b");
  index.remove("a");
  EXPECT_TRUE(index.may_hold("a"));
  index.remove("a");
  EXPECT_FALSE(index.may_hold("a"));
  index.remove("a");  // a deletion of nothing takes nothing away
  index.add("a");
  EXPECT_TRUE(index.may_hold("a"));
  index.assign({KeyIndex::hash("c")});
  EXPECT_TRUE(index.may_hold("c"));
  EXPECT_FALSE(index.may_hold("a"));
  EXPECT_FALSE(index.may_hold("b"));
}

// Whatever changed the file, a key it holds is found: a false "absent" would turn a
// hit into a miss.
TEST_F(WriterTest, EveryStoredKeyIsFound) {
  const std::string path = dir_.file("c.db");
  {
    Store first = open();
    ASSERT_TRUE(first.put(Entry{"from-an-earlier-run", "x", "m", 1}).has_value());
  }
  Store store = open();
  ASSERT_TRUE(store.enqueue(Entry{"queued", "q", "m", 1}));
  ASSERT_TRUE(store.put(Entry{"put", "p", "m", 1}).has_value());
  ASSERT_EQ(store.finish_writes(far()), 0u);
  ASSERT_TRUE(delete_key(store.db(), "put").has_value());
  ASSERT_TRUE(store.put(Entry{"put", "again", "m", 2}).has_value());
  for (const char* key : {"from-an-earlier-run", "queued", "put"}) {
    auto got = store.get(key);
    ASSERT_TRUE(got.has_value()) << key;
    EXPECT_TRUE(got->has_value()) << key;
  }
  EXPECT_FALSE(store.get("never-stored")->has_value());
}

}  // namespace
}  // namespace cache::store
