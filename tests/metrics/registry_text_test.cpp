/*
 * Checks the text rendering of MetricsRegistry, the application's fixed set of metrics built on
 * the prom layer. It covers the plain metrics a new registry shows, the labelled families that
 * appear once a record_* call creates their first series, the order of families, series and
 * labels, histogram bucket edges, status classes, escaping, dropping output that is not UTF-8,
 * series shared between copies, and concurrent updates that lose nothing. `lines_starting` picks
 * rendered lines by prefix, so a test can check one family without matching the whole text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "metrics/registry.hpp"

namespace metrics {
namespace {

// The exact text of a new registry. Families come in byte order of their names, each with HELP,
// TYPE and one unlabelled sample. No labelled family appears, because none has a series yet.
constexpr std::string_view kFreshText =
    "# HELP palvo_cache_entries Approximate number of live cache entries.\n"
    "# TYPE palvo_cache_entries gauge\n"
    "palvo_cache_entries 0\n"
    "# HELP palvo_compressor_blocks_stripped_total Context blocks removed as duplicates.\n"
    "# TYPE palvo_compressor_blocks_stripped_total counter\n"
    "palvo_compressor_blocks_stripped_total 0\n"
    "# HELP palvo_compressor_bytes_saved_total Estimated bytes not sent upstream after compression.\n"
    "# TYPE palvo_compressor_bytes_saved_total counter\n"
    "palvo_compressor_bytes_saved_total 0\n"
    "# HELP palvo_compressor_scopes_active Active compressor scope entries.\n"
    "# TYPE palvo_compressor_scopes_active gauge\n"
    "palvo_compressor_scopes_active 0\n"
    "# HELP palvo_process_resident_memory_bytes Process resident memory size in bytes.\n"
    "# TYPE palvo_process_resident_memory_bytes gauge\n"
    "palvo_process_resident_memory_bytes 0\n"
    "# HELP palvo_process_threads Current process thread count.\n"
    "# TYPE palvo_process_threads gauge\n"
    "palvo_process_threads 1\n"
    "# HELP palvo_redaction_restores_total Placeholder restores in streaming responses.\n"
    "# TYPE palvo_redaction_restores_total counter\n"
    "palvo_redaction_restores_total 0\n"
    "# HELP palvo_trusted_peer_rejections_total Gateway scope headers ignored from untrusted peers.\n"
    "# TYPE palvo_trusted_peer_rejections_total counter\n"
    "palvo_trusted_peer_rejections_total 0\n";

// The lines of text that start with prefix.
std::vector<std::string> lines_starting(const std::string& text, std::string_view prefix) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  // A last line without a newline is still examined, because end falls back to text.size(). After
  // a trailing newline, pos equals size and the loop stops without yielding an empty line.
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    // Each line is copied into a std::string, so the result does not depend on text staying alive.
    if (line.starts_with(prefix)) out.emplace_back(line);
    pos = end + 1;
  }
  return out;
}

TEST(RegistryText, FreshRegistryRendersTheEightPlainMetrics) {
  MetricsRegistry r;
  // Comparing the whole text also proves that no labelled family renders before it has a series.
  EXPECT_EQ(r.gather_to_string(), kFreshText);
  // The process gauges are reset before every rendering, whatever was set in between.
  r.process_threads().set(42);
  r.process_resident_memory_bytes().set(7);
  EXPECT_EQ(r.gather_to_string(), kFreshText);
}

TEST(RegistryText, CacheKeyStrategyJoinsInSecondPlace) {
  MetricsRegistry r;
  // The strategy gauge carries its name and window size as label values, and its sample is 1. Its
  // family name sorts right after cache_entries, because "entries" < "key_strategy" < "compressor"
  // at the first differing byte.
  r.set_cache_key_strategy("WindowN", 4);
  std::string expected(kFreshText);
  std::string_view after_entries = "palvo_cache_entries 0\n";
  expected.insert(expected.find(after_entries) + after_entries.size(),
                  "# HELP palvo_cache_key_strategy Active cache key strategy configuration.\n"
                  "# TYPE palvo_cache_key_strategy gauge\n"
                  "palvo_cache_key_strategy{strategy=\"WindowN\",window_size=\"4\"} 1\n");
  EXPECT_EQ(r.gather_to_string(), expected);
}

TEST(RegistryText, RequestRendersCountAndDurationWithLabelsByName) {
  MetricsRegistry r;
  // Duration is seconds plus nanoseconds, so this records 1.5 s.
  r.record_request("openai", "/v1/chat/completions", false, "miss", util::Duration{1, 500'000'000});
  std::string text = r.gather_to_string();

  // The request counter is labelled by provider, route and stream. The duration histogram below is
  // labelled only by cache_status and provider, in name order, and le comes last.
  EXPECT_EQ(lines_starting(text, "palvo_requests_total"),
            std::vector<std::string>{
                "palvo_requests_total{provider=\"openai\",route=\"/v1/chat/completions\",stream=\"false\"} 1"});
  // 1.5 s lies above 1 and within 2.5, so every bucket from le="2.5" up holds 1. The sum is 1.5
  // and the count is 1.
  EXPECT_EQ(lines_starting(text, "palvo_request_duration_seconds"),
            (std::vector<std::string>{
                R"(palvo_request_duration_seconds_bucket{cache_status="miss",provider="openai",le="0.005"} 0)",
                R"(palvo_request_duration_seconds_bucket{cache_status="miss",provider="openai",le="0.01"} 0)",
                R"(palvo_request_duration_seconds_bucket{cache_status="miss",provider="openai",le="0.025"} 0)",
                R"(palvo_request_duration_seconds_bucket{cache_status="miss",provider="openai",le="0.05"} 0)",
                R"(palvo_request_duration_seconds_bucket{cache_status="miss",provider="openai",le="0.1"} 0)",
                R"(palvo_request_duration_seconds_bucket{cache_status="miss",provider="openai",le="0.25"} 0)",
                R"(palvo_request_duration_seconds_bucket{cache_status="miss",provider="openai",le="0.5"} 0)",
                R"(palvo_request_duration_seconds_bucket{cache_status="miss",provider="openai",le="1"} 0)",
                R"(palvo_request_duration_seconds_bucket{cache_status="miss",provider="openai",le="2.5"} 1)",
                R"(palvo_request_duration_seconds_bucket{cache_status="miss",provider="openai",le="5"} 1)",
                R"(palvo_request_duration_seconds_bucket{cache_status="miss",provider="openai",le="10"} 1)",
                R"(palvo_request_duration_seconds_bucket{cache_status="miss",provider="openai",le="+Inf"} 1)",
                R"(palvo_request_duration_seconds_sum{cache_status="miss",provider="openai"} 1.5)",
                R"(palvo_request_duration_seconds_count{cache_status="miss",provider="openai"} 1)",
            }));
  // A HELP and TYPE line precede the family, which sits in name order.
  EXPECT_NE(text.find("# TYPE palvo_request_duration_seconds histogram\n"
                      "palvo_request_duration_seconds_bucket"),
            std::string::npos);
  // Families sort bytewise: "request_" comes before "requests_" because '_' (0x5F) is below 's'
  // (0x73).
  EXPECT_LT(text.find("palvo_redaction_restores_total"), text.find("palvo_request_duration_seconds"));
  EXPECT_LT(text.find("palvo_request_duration_seconds"), text.find("palvo_requests_total"));
}

TEST(RegistryText, SeriesAreOrderedByLabelValuesInLabelNameOrder) {
  MetricsRegistry r;
  // Series sort by label values taken in label-name order. error_class comes first, so the order
  // is parse, timeout, upstream, whatever order they were recorded in.
  r.record_error("openai", "upstream");
  r.record_error("anthropic", "timeout");
  r.record_error("openai", "parse");
  EXPECT_EQ(lines_starting(r.gather_to_string(), "palvo_errors_total"),
            (std::vector<std::string>{
                R"(palvo_errors_total{error_class="parse",provider="openai"} 1)",
                R"(palvo_errors_total{error_class="timeout",provider="anthropic"} 1)",
                R"(palvo_errors_total{error_class="upstream",provider="openai"} 1)",
            }));
}

TEST(RegistryText, UpstreamBucketBoundaries) {
  struct Case {
    util::Duration duration;
    // Bucket bounds are inclusive. Exactly 0.005 s counts in le="0.005", and one nanosecond more
    // moves it to le="0.01".
    std::string first_bucket;  // smallest bound the observation counts in; "+Inf" only past 10
  };
  const Case cases[] = {
      {{0, 5'000'000}, "0.005"},  // exactly on a bound
      {{0, 5'000'001}, "0.01"},   // just past it
      {{0, 0}, "0.005"},
      {{1, 0}, "1"},
      {{1, 500'000'000}, "2.5"},
      {{10, 0}, "10"},
      {{10, 500'000'000}, "+Inf"},
  };
  const std::vector<std::string> bounds{"0.005", "0.01", "0.025", "0.05", "0.1", "0.25",
                                        "0.5",   "1",    "2.5",   "5",    "10",  "+Inf"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_bucket);
    MetricsRegistry r;
    // Status 200 gives status_class="2xx" in every expected line.
    r.record_upstream("anthropic", 200, c.duration);
    auto buckets = lines_starting(r.gather_to_string(), "palvo_upstream_duration_seconds_bucket");
    ASSERT_EQ(buckets.size(), bounds.size());
    bool reached = false;
    for (std::size_t i = 0; i < bounds.size(); ++i) {
      // Once the first matching bound is reached, it stays reached, because buckets are
      // cumulative: every later bucket, up to +Inf, must show 1.
      reached = reached || bounds[i] == c.first_bucket;
      std::string expected = R"(palvo_upstream_duration_seconds_bucket{provider="anthropic",status_class="2xx",le=")" +
                             bounds[i] + "\"} " + (reached ? "1" : "0");
      EXPECT_EQ(buckets[i], expected);
    }
  }
}

TEST(RegistryText, StatusClasses) {
  struct Case {
    std::uint16_t status;
    std::string_view cls;
  };
  const Case cases[] = {{0, "error"},     {101, "error"}, {199, "error"}, {200, "2xx"},   {204, "2xx"},
                        {299, "2xx"},     {300, "error"}, {304, "error"}, {399, "error"}, {400, "4xx"},
                        {404, "4xx"},     {499, "4xx"},   {500, "5xx"},   {503, "5xx"},   {599, "5xx"},
                        {600, "error"},   {700, "error"}, {65535, "error"}};
  // Only 200–299, 400–499 and 500–599 get a class of their own. 0, 1xx, 3xx and anything above 599
  // all map to "error".
  for (const auto& c : cases) EXPECT_EQ(status_class(c.status), c.cls) << c.status;

  MetricsRegistry r;
  // Duration{0, 1} is one nanosecond. The 503 lands in the "5xx" series.
  r.record_upstream("openai", 503, util::Duration{0, 1});
  EXPECT_EQ(lines_starting(r.gather_to_string(), "palvo_upstream_duration_seconds_count"),
            std::vector<std::string>{R"(palvo_upstream_duration_seconds_count{provider="openai",status_class="5xx"} 1)"});
}

TEST(RegistryText, CacheHitWithNoBytesCreatesNoReplaySeries) {
  MetricsRegistry r;
  // A hit with zero bytes counts the hit but creates no replay-bytes series. That family then has
  // no series, so even its HELP and TYPE lines are missing.
  r.record_cache_hit("openai", 0);
  std::string text = r.gather_to_string();
  EXPECT_EQ(lines_starting(text, "palvo_cache_hits_total"),
            std::vector<std::string>{R"(palvo_cache_hits_total{provider="openai"} 1)"});
  EXPECT_EQ(text.find("palvo_cache_replay_bytes_total"), std::string::npos);

  // A nonzero byte count creates the series. The value renders as a plain integer, with no
  // exponent.
  r.record_cache_hit("openai", 10485761);
  EXPECT_EQ(lines_starting(r.gather_to_string(), "palvo_cache_replay_bytes_total{"),
            std::vector<std::string>{R"(palvo_cache_replay_bytes_total{provider="openai"} 10485761)"});
}

TEST(RegistryText, LabelValuesAreEscaped) {
  MetricsRegistry r;
  r.record_error("a\"b\\c\nd", "parse");
  EXPECT_EQ(lines_starting(r.gather_to_string(), "palvo_errors_total{"),
            std::vector<std::string>{R"(palvo_errors_total{error_class="parse",provider="a\"b\\c\nd"} 1)"});
}

TEST(RegistryText, TextThatIsNotUtf8IsDropped) {
  MetricsRegistry r;
  // A single invalid byte in one label value empties the entire output, not just that series.
  r.record_error("\xff", "parse");
  EXPECT_EQ(r.gather_to_string(), "");
}

TEST(RegistryText, CopiesShareOneSetOfSeries) {
  MetricsRegistry a;
  // A copy shares its series with the original. Updates through either one show in both renderings
  // and in both snapshots' recent-requests lists.
  MetricsRegistry b = a;
  b.record_request("anthropic", "/v1/messages", true, "hit", util::Duration{0, 1'000'000});
  a.cache_misses_total().with_label_values({"anthropic"}).inc();
  for (const auto* r : {&a, &b}) {
    std::string text = r->gather_to_string();
    EXPECT_EQ(lines_starting(text, "palvo_requests_total{"),
              std::vector<std::string>{R"(palvo_requests_total{provider="anthropic",route="/v1/messages",stream="true"} 1)"});
    EXPECT_EQ(lines_starting(text, "palvo_cache_misses_total{"),
              std::vector<std::string>{R"(palvo_cache_misses_total{provider="anthropic"} 1)"});
    // Only record_request adds a recent entry; the direct inc of cache_misses_total does not.
    EXPECT_EQ(r->snapshot().recent_requests.size(), 1u);
  }
}

TEST(RegistryText, ConcurrentUpdatesLoseNothing) {
  MetricsRegistry r;
  // More threads than shards, so some threads add into the same cells.
  constexpr int kThreads = static_cast<int>(prom::kShards) * 2 + 3;
  constexpr int kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread captures its own copy. Since copies share series, every total is read back
    // through r.
    threads.emplace_back([copy = r, t] {
      // Half the threads create their own series while the others hit a shared one.
      std::string provider = t % 2 == 0 ? "openai" : "p" + std::to_string(t);
      for (int i = 0; i < kPerThread; ++i) {
        copy.record_request(provider, "/v1/chat/completions", true, "miss", util::Duration{0, 250'000'000});
        // Every thread adds 3 replay bytes to the same provider series.
        copy.record_cache_hit("openai", 3);
        copy.redaction_restores_total().inc();
      }
    });
  }
  for (auto& th : threads) th.join();

  // kTotal is the number of calls of each kind made across all threads.
  constexpr double kTotal = double{kThreads} * kPerThread;
  DashboardSnapshot s = r.snapshot();
  EXPECT_EQ(s.requests_total, kTotal);
  EXPECT_EQ(s.cache_replay_bytes_total, 3 * kTotal);
  // Every request was recorded with cache_status "miss", so the miss count matches the request
  // count.
  EXPECT_EQ(s.cache_misses_5m, static_cast<std::uint64_t>(kTotal));
  // Thousands of requests were recorded, but only ten recent ones are kept.
  EXPECT_EQ(s.recent_requests.size(), 10u);
  EXPECT_EQ(r.redaction_restores_total().get(), kTotal);
  auto& shared = r.request_duration_seconds().with_label_values({"openai", "miss"});
  // kThreads is odd, so the even threads 0, 2, …, kThreads−1 number (kThreads+1)/2.
  constexpr double kShared = double{(kThreads + 1) / 2} * kPerThread;  // the even threads
  // The last cumulative count is the +Inf bucket, which equals the number of observations. 0.25 is
  // exact in binary, so the summed seconds can be compared with ==.
  EXPECT_EQ(shared.cumulative_counts().back(), static_cast<std::uint64_t>(kShared));
  EXPECT_EQ(shared.sum(), kShared * 0.25);
}

}  // namespace
}  // namespace metrics
