#include "cache/eviction.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "cache/test_support.hpp"
#include "logging/filter.hpp"
#include "util/clock.hpp"

namespace cache::eviction {
namespace {

using cache::testing::RawDb;
using cache::testing::TempDir;
using cache::testing::with_header;
using store::Store;
using namespace std::chrono_literals;

Store open_store(const std::string& path, util::Duration ttl = util::Duration::from_secs(60)) {
  auto s = Store::open(path, {ttl, false});
  if (!s) throw std::runtime_error(s.error().debug());
  return std::move(*s);
}

TEST(SweepTest, DeletesOnlyValuesWhoseExpiryHasPassed) {
  constexpr std::int64_t kNow = 1'700'000'000'000'000'000;
  struct Case {
    const char* key;
    std::string value;
    bool kept;
  };
  const Case cases[] = {
      {"expiry equal to now", with_header(kNow, "{}"), true},
      {"one ns before now", with_header(kNow - 1, "{}"), false},
      {"long expired", with_header(1, "{}"), false},
      {"future", with_header(kNow + 1, "{}"), true},
      {"zero expiry", with_header(0, "{}"), true},
      {"negative expiry", with_header(-1, "{}"), true},
      {"brace value", "{\"old\":true}", true},
      {"brace, short", "{", true},
      {"empty", "", true},
      {"one byte", "\x01", true},
      {"seven bytes", "\x00\x00\x00\x00\x00\x00\x01", true},
      {"header only, expired", with_header(kNow - 5), false},
  };
  TempDir dir;
  Store store = open_store(dir.file("c.db"));
  RawDb raw(dir.file("c.db"));
  std::uint64_t expected = 0;
  for (const auto& c : cases) {
    raw.put(c.key, c.value);
    if (!c.kept) ++expected;
  }
  auto deleted = sweep_stale(store.db(), kNow);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().debug();
  EXPECT_EQ(*deleted, expected);
  for (const auto& c : cases) EXPECT_EQ(raw.get(c.key).has_value(), c.kept) << c.key;

  auto again = sweep_stale(store.db(), kNow);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 0u);
}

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
  run_every(io, util::Duration::from_millis(200), [&] { ticks.push_back(std::chrono::steady_clock::now()); });
  // Hold the only thread well past three intervals, as a long sweep would.
  boost::asio::post(io, [] { std::this_thread::sleep_for(700ms); });
  while (ticks.size() < 3 && std::chrono::steady_clock::now() - start < 10s) io.run_one_for(50ms);

  ASSERT_GE(ticks.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_GE(ticks[k] - start, kInterval * static_cast<int>(k + 1));
  // The three overdue ticks came back to back, not one interval apart.
  EXPECT_LT(ticks[2] - ticks[0], kInterval);
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> rejected;
    logging::install(logging::Filter::parse("info", rejected));
  }
  void TearDown() override { logging::install(logging::Filter()); }

  // Runs the loop until `done` holds (or a few seconds pass).
  template <class F>
  void run_until(boost::asio::io_context& io, F done) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < until) io.run_one_for(10ms);
  }
};

TEST_F(WorkerTest, FirstSweepComesOneIntervalAfterStart) {
  TempDir dir;
  Store store = open_store(dir.file("c.db"));
  RawDb raw(dir.file("c.db"));
  raw.put("gone", with_header(util::unix_now_nanos() - 1'000'000'000, "{}"));
  raw.put("kept", with_header(util::unix_now_nanos() + 3'600'000'000'000, "{}"));

  boost::asio::io_context io;
  ::testing::internal::CaptureStdout();
  auto start = std::chrono::steady_clock::now();
  start_eviction_worker(io, store, util::Duration::from_millis(150));
  io.run_for(30ms);
  bool present_early = raw.get("gone").has_value();
  run_until(io, [&] { return !raw.get("gone").has_value(); });
  auto elapsed = std::chrono::steady_clock::now() - start;
  std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_TRUE(present_early) << "swept at start";
  EXPECT_FALSE(raw.get("gone").has_value());
  EXPECT_TRUE(raw.get("kept").has_value());
  EXPECT_GE(elapsed, 150ms);
  EXPECT_NE(out.find(R"("level":"INFO","fields":{"message":"cache eviction sweep","deleted":1},)"
                     R"("target":"palvo_proxy::cache::eviction"})"),
            std::string::npos)
      << out;
}

TEST_F(WorkerTest, SweepsThatDeleteNothingAreSilent) {
  TempDir dir;
  Store store = open_store(dir.file("c.db"));
  boost::asio::io_context io;
  ::testing::internal::CaptureStdout();
  start_eviction_worker(io, store, util::Duration::from_millis(20));
  io.run_for(150ms);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(WorkerTest, NotStartedWithoutTtlOrInterval) {
  TempDir dir;
  {
    Store no_ttl = open_store(dir.file("a.db"), util::Duration{});
    boost::asio::io_context io;
    start_eviction_worker(io, no_ttl, util::Duration::from_millis(10));
    EXPECT_EQ(io.run(), 0u);  // nothing was queued
  }
  Store store = open_store(dir.file("b.db"));
  boost::asio::io_context io;
  start_eviction_worker(io, store, util::Duration{});
  EXPECT_EQ(io.run(), 0u);
}

}  // namespace
}  // namespace cache::eviction
