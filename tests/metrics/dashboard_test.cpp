/*
 * Checks the dashboard snapshot of MetricsRegistry under a wall clock that the test sets by hand.
 * It covers the five-minute window of cache hit and miss events, the ten newest request rows, the
 * totals drawn from the registry's counters and gauges, and the pretty JSON written from a
 * snapshot. time_text is checked first, because row times and updated_at use its format. The
 * registry takes the clock function at construction, so each test sets the time before the call it
 * wants stamped.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "metrics/registry.hpp"
#include "metrics/time_text.hpp"

namespace metrics {
namespace {

// A wall clock the test moves by hand.
struct FakeClock {
  // Held by a shared pointer so that the lambda from clock(), which copies the pointer and not the
  // time, sees every later set().
  std::shared_ptr<util::UnixTime> now = std::make_shared<util::UnixTime>(util::UnixTime{1'700'000'000, 0});
  WallClock clock() const {
    return [now = now] { return *now; };
  }
  void set(std::int64_t secs, std::uint32_t nanos = 0) { *now = {secs, nanos}; }
};

constexpr util::Duration kSecond{1, 0};

TEST(TimeText, Examples) {
  struct Case {
    util::UnixTime t;
    std::string_view text;
  };
  // Days are whole days since the epoch, and the clock time is the remainder. For example, 90061 s
  // is 1 day plus 3661 s, which is 01:01:01. Nanoseconds are cut, not rounded, so 999,900,000 ns
  // gives .999. A time before the epoch prints as the epoch.
  const Case cases[] = {
      {{90061, 500'000'000}, "UTC days since epoch: 1 01:01:01.500Z"},
      {{86399, 999'900'000}, "UTC days since epoch: 0 23:59:59.999Z"},
      {{0, 0}, "UTC days since epoch: 0 00:00:00.000Z"},
      {{-5, 7}, "UTC days since epoch: 0 00:00:00.000Z"},  // before the epoch
      {{1'700'000'000, 1'000'000}, "UTC days since epoch: 19675 22:13:20.001Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(time_text(c.t), c.text);
}

TEST(DashboardWindow, EventsLeaveExactlyAfterFiveMinutes) {
  struct Case {
    util::UnixTime snapshot_at;
    std::uint64_t hits;
  };
  // The event is recorded at 1000 s plus 250 ns and is kept while its age is at most 300 s. At
  // 1300 s plus 250 ns its age is exactly 300 s, so it counts; one nanosecond later it is gone.
  const Case cases[] = {
      {{1000 + 300, 250}, 1},      // exactly at the cutoff: kept
      {{1000 + 300, 251}, 0},      // one nanosecond later: gone
      {{1000 + 299, 999'999'999}, 1},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    MetricsRegistry r(clock.clock());
    clock.set(1000, 250);
    r.record_request("openai", "/v1/chat/completions", true, "hit", kSecond);
    clock.set(c.snapshot_at.secs, c.snapshot_at.nanos);
    DashboardSnapshot s = r.snapshot();
    EXPECT_EQ(s.cache_hits_5m, c.hits) << c.snapshot_at.secs << "." << c.snapshot_at.nanos;
    // With a single event the rate is 1 while it is kept and 0 once it is gone, so an empty window
    // gives 0.
    EXPECT_EQ(s.cache_hit_rate_5m, c.hits == 0 ? 0.0 : 1.0);
    EXPECT_EQ(s.recent_requests.size(), 1u);  // the recent rows do not expire
  }
}

TEST(DashboardWindow, HitRateOverTheWindow) {
  FakeClock clock;
  MetricsRegistry r(clock.clock());
  clock.set(100);
  // At 500 s the cutoff is 200 s, so only the four requests noted at 500 s count: 3 hits of 4, a
  // rate of 0.75.
  r.record_request("openai", "/v1/chat/completions", true, "miss", kSecond);  // pruned below
  clock.set(500);
  for (auto status : {"hit", "miss", "hit", "hit"}) r.record_request("openai", "/v1/chat/completions", true, status, kSecond);
  DashboardSnapshot s = r.snapshot();
  EXPECT_EQ(s.cache_hits_5m, 3u);
  EXPECT_EQ(s.cache_misses_5m, 1u);
  EXPECT_EQ(s.cache_hit_rate_5m, 0.75);
}

TEST(DashboardWindow, OtherStatusAddsARowButNoEvent) {
  FakeClock clock;
  MetricsRegistry r(clock.clock());
  // Only the exact strings "hit" and "miss" become window events, since "HIT" does not match.
  // Every request still adds a row.
  for (auto status : {"HIT", "bypass", ""}) r.record_request("openai", "/v1/chat/completions", true, status, kSecond);
  DashboardSnapshot s = r.snapshot();
  EXPECT_EQ(s.cache_hits_5m + s.cache_misses_5m, 0u);
  EXPECT_EQ(s.cache_hit_rate_5m, 0.0);
  ASSERT_EQ(s.recent_requests.size(), 3u);
  // Rows are newest first, so the last status recorded, the empty one, is row 0 and "HIT" is row
  // 2.
  EXPECT_EQ(s.recent_requests[0].cache_status, "");
  EXPECT_EQ(s.recent_requests[2].cache_status, "HIT");
}

TEST(DashboardWindow, ClockSteppingBackStillPrunesExactly) {
  FakeClock clock;
  MetricsRegistry r(clock.clock());
  clock.set(1000);
  r.record_request("openai", "/r", true, "hit", kSecond);
  clock.set(500);  // the wall clock was set back
  r.record_request("openai", "/r", true, "miss", kSecond);
  clock.set(900);
  r.record_request("openai", "/r", true, "hit", kSecond);

  clock.set(1100);  // cutoff 800: the miss at 500 goes, the out-of-order one at 900 stays
  DashboardSnapshot s = r.snapshot();
  EXPECT_EQ(s.cache_hits_5m, 2u);
  EXPECT_EQ(s.cache_misses_5m, 0u);
  clock.set(1250);  // cutoff 950: only the hit at 1000 stays
  EXPECT_EQ(r.snapshot().cache_hits_5m, 1u);
  // At 1301 s the cutoff of 1001 s passes the hit at 1000 s as well.
  clock.set(1301);
  EXPECT_EQ(r.snapshot().cache_hits_5m, 0u);
}

// Each step back starts a run of its own; every run is pruned from its front.
TEST(DashboardWindow, SeveralStepsBackKeepTheCountsExact) {
  FakeClock clock;
  MetricsRegistry r(clock.clock());
  const std::pair<std::int64_t, const char*> noted[] = {
      {1000, "hit"}, {500, "miss"}, {900, "hit"}, {400, "hit"}, {950, "miss"}, {960, "hit"}};
  for (const auto& [at, status] : noted) {
    clock.set(at);
    r.record_request("openai", "/r", true, status, kSecond);
  }
  const struct {
    std::int64_t at;
    std::uint64_t hits, misses;
  } expected[] = {{1100, 3, 1}, {1210, 2, 1}, {1255, 2, 0}, {1261, 1, 0}, {1301, 0, 0}};
  for (const auto& e : expected) {
    clock.set(e.at);
    DashboardSnapshot s = r.snapshot();
    EXPECT_EQ(s.cache_hits_5m, e.hits) << "at " << e.at;
    EXPECT_EQ(s.cache_misses_5m, e.misses) << "at " << e.at;
  }
  clock.set(1400);  // noting works again from an empty window
  r.record_request("openai", "/r", true, "miss", kSecond);
  EXPECT_EQ(r.snapshot().cache_misses_5m, 1u);
}

TEST(DashboardWindow, LongWindowsKeepTheLastFiveMinutes) {
  FakeClock clock;
  MetricsRegistry r(clock.clock());
  // 3000 events 200 ms apart, alternating hit and miss: enough to drop and compact many.
  for (int i = 0; i < 3000; ++i) {
    // Event i falls at i × 0.2 s: whole seconds come from i/5, and 200 ms from each step of the
    // remainder. So i = 2000 is at 400 s.
    clock.set(i / 5, static_cast<std::uint32_t>(i % 5) * 200'000'000);
    r.record_request("openai", "/r", true, i % 2 == 0 ? "hit" : "miss", kSecond);
    if (i == 2000) {
      DashboardSnapshot mid = r.snapshot();  // now 400 s: events from 100 s on, i >= 500
      // i from 500 to 2000 inclusive is 1501 events. The one at exactly 100 s counts, because the
      // cutoff itself is kept.
      EXPECT_EQ(mid.cache_hits_5m + mid.cache_misses_5m, 1501u);
    }
  }
  clock.set(600);  // cutoff 300 s: i >= 1500
  DashboardSnapshot s = r.snapshot();
  // i from 1500 to 2999 is 1500 events. Since 1500 is even, hits and misses split 750 each.
  EXPECT_EQ(s.cache_hits_5m, 750u);
  EXPECT_EQ(s.cache_misses_5m, 750u);
}

TEST(DashboardRecent, ElevenRequestsKeepTheTenNewest) {
  FakeClock clock;
  MetricsRegistry r(clock.clock());
  for (int i = 0; i < 11; ++i) {
    // Each request is 1 ms after the one before, starting at 90061 s, so row times run from
    // 01:01:01.000 to .010.
    clock.set(90061, static_cast<std::uint32_t>(i) * 1'000'000);
    r.record_request(i % 2 ? "anthropic" : "openai", "/r" + std::to_string(i), true, "miss", kSecond);
  }
  DashboardSnapshot s = r.snapshot();
  ASSERT_EQ(s.recent_requests.size(), 10u);
  for (int k = 0; k < 10; ++k) {
    int i = 10 - k;  // newest first; request 0 is gone
    std::string millis = std::to_string(i);
    // Pads the index to three millisecond digits, so request 7 becomes "007".
    millis.insert(0, 3 - millis.size(), '0');
    EXPECT_EQ(s.recent_requests[k], (RecentRequest{"UTC days since epoch: 1 01:01:01." + millis + "Z",
                                                   i % 2 ? "anthropic" : "openai", "/r" + std::to_string(i), "miss"}));
  }
}

// Requests noted on many threads: the rows are the newest across all of them, newest
// first, and the window counts every request.
TEST(DashboardRecent, RequestsOfManyThreadsAreGatheredInTimeOrder) {
  FakeClock clock;
  MetricsRegistry r(clock.clock());
  for (int i = 0; i < 12; ++i) {
    clock.set(90061, static_cast<std::uint32_t>(i) * 1'000'000);
    // Each request comes from its own thread, joined before the clock moves, so the times are
    // distinct and rising. Indices 0, 3, 6 and 9 are hits, giving 4 hits and 8 misses.
    std::thread([&] { r.record_request("openai", "/r" + std::to_string(i), true, i % 3 ? "miss" : "hit", kSecond); })
        .join();
  }
  DashboardSnapshot s = r.snapshot();
  ASSERT_EQ(s.recent_requests.size(), 10u);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(s.recent_requests[k].route, "/r" + std::to_string(11 - k)) << k;
  EXPECT_EQ(s.cache_hits_5m, 4u);
  EXPECT_EQ(s.cache_misses_5m, 8u);

  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  clock.set(90062);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&r, t] {
      // (n + t) % 2 alternates within each thread, so 2000 requests give 1000 hits and 1000 misses
      // per thread, and 8000 of each over 8 threads.
      for (int n = 0; n < kEach; ++n) r.record_request("anthropic", "/t", true, (n + t) % 2 ? "miss" : "hit", kSecond);
    });
  }
  for (auto& t : threads) t.join();
  s = r.snapshot();
  EXPECT_EQ(s.cache_hits_5m, 4u + kThreads * kEach / 2);
  EXPECT_EQ(s.cache_misses_5m, 8u + kThreads * kEach / 2);
  EXPECT_EQ(s.recent_requests.size(), 10u);
  // The newest ten rows must all come from the threaded burst, which follows the twelve earlier
  // requests.
  for (const auto& row : s.recent_requests) EXPECT_EQ(row.route, "/t");
}

TEST(DashboardSnapshotTotals, SavingsAndRegistrySums) {
  FakeClock clock;
  MetricsRegistry r(clock.clock());
  r.record_cache_hit("openai", 600'000);
  r.record_cache_hit("anthropic", 400'000);
  // Redactions are summed across labels: 2 + 1 = 3.
  r.redactions_total().with_label_values({"aws"}).inc_by(2);
  r.redactions_total().with_label_values({"github"}).inc();
  r.cache_entries().set(17);
  r.compressor_scopes_active().set(3);
  r.compressor_blocks_stripped_total().inc_by(5);
  DashboardSnapshot s = r.snapshot();
  EXPECT_EQ(s.cache_replay_bytes_total, 1'000'000.0);
  // 1,000,000 replay bytes give 0.75, and a further million compressor bytes lift the estimate to
  // 1.5. Each million bytes thus adds 0.75 from either source, just as 10 replay bytes give 7.5e-6
  // below.
  EXPECT_EQ(s.estimated_dollars_saved, 0.75);
  EXPECT_EQ(s.redactions_total, 3.0);
  EXPECT_EQ(s.cache_entries, 17.0);
  EXPECT_EQ(s.compressor_scopes_active, 3.0);
  EXPECT_EQ(s.compressor_blocks_stripped_total, 5.0);
  // record_cache_hit adds nothing to requests_total; the four record_request calls in the next
  // test make it 4.0.
  EXPECT_EQ(s.requests_total, 0.0);

  // Bytes saved by compression count towards the estimate too.
  r.compressor_bytes_saved_total().inc_by(1'000'000);
  EXPECT_EQ(r.snapshot().estimated_dollars_saved, 1.5);
}

TEST(DashboardSnapshotJson, FreshDocument) {
  FakeClock clock;
  clock.set(90061, 500'000'000);
  MetricsRegistry r(clock.clock());
  // A fresh registry gives zeros, written as 0.0 for double fields and 0 for the window counts,
  // with an empty rows array kept on one line.
  EXPECT_EQ(to_pretty_json(r.snapshot()),
            "{\n"
            "  \"updated_at\": \"UTC days since epoch: 1 01:01:01.500Z\",\n"
            "  \"cache_hit_rate_5m\": 0.0,\n"
            "  \"cache_hits_5m\": 0,\n"
            "  \"cache_misses_5m\": 0,\n"
            "  \"estimated_dollars_saved\": 0.0,\n"
            "  \"cache_replay_bytes_total\": 0.0,\n"
            "  \"compressor_bytes_saved_total\": 0.0,\n"
            "  \"compressor_blocks_stripped_total\": 0.0,\n"
            "  \"compressor_scopes_active\": 0.0,\n"
            "  \"redactions_total\": 0.0,\n"
            "  \"cache_entries\": 0.0,\n"
            "  \"requests_total\": 0.0,\n"
            "  \"recent_requests\": []\n"
            "}");
}

TEST(DashboardSnapshotJson, DocumentWithRows) {
  FakeClock clock;
  clock.set(86399, 999'900'000);
  MetricsRegistry r(clock.clock());
  r.record_cache_hit("openai", 10);
  r.record_request("openai", "/v1/chat/completions", true, "hit", kSecond);
  r.record_request("anthropic", "/v1/messages", false, "miss", kSecond);
  r.record_request("anthropic", "/v1/messages", false, "miss", kSecond);
  r.record_request("anthropic", "/v1/messages", false, "miss", kSecond);
  DashboardSnapshot s = r.snapshot();
  // The snapshot is edited before writing to cover two rows, quote escaping inside a route, and a
  // large double written in exponent form as 1e22.
  s.recent_requests.resize(2);
  s.recent_requests[1].route = "/v1/\"quoted\"";
  s.cache_entries = 1e22;
  // 1 hit against 3 misses gives the 0.25 rate, and every recorded request carries the single
  // clock time as its "at".
  EXPECT_EQ(to_pretty_json(s),
            "{\n"
            "  \"updated_at\": \"UTC days since epoch: 0 23:59:59.999Z\",\n"
            "  \"cache_hit_rate_5m\": 0.25,\n"
            "  \"cache_hits_5m\": 1,\n"
            "  \"cache_misses_5m\": 3,\n"
            "  \"estimated_dollars_saved\": 7.5e-6,\n"
            "  \"cache_replay_bytes_total\": 10.0,\n"
            "  \"compressor_bytes_saved_total\": 0.0,\n"
            "  \"compressor_blocks_stripped_total\": 0.0,\n"
            "  \"compressor_scopes_active\": 0.0,\n"
            "  \"redactions_total\": 0.0,\n"
            "  \"cache_entries\": 1e22,\n"
            "  \"requests_total\": 4.0,\n"
            "  \"recent_requests\": [\n"
            "    {\n"
            "      \"at\": \"UTC days since epoch: 0 23:59:59.999Z\",\n"
            "      \"provider\": \"anthropic\",\n"
            "      \"route\": \"/v1/messages\",\n"
            "      \"cache_status\": \"miss\"\n"
            "    },\n"
            "    {\n"
            "      \"at\": \"UTC days since epoch: 0 23:59:59.999Z\",\n"
            "      \"provider\": \"anthropic\",\n"
            "      \"route\": \"/v1/\\\"quoted\\\"\",\n"
            "      \"cache_status\": \"miss\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

}  // namespace
}  // namespace metrics
