// Recording a finished request from 8 threads on series that already exist, against a
// bare atomic increment on one shared counter in the same run. Each benchmark also
// reports the heap allocations per call made by the recording threads.

#include <benchmark/benchmark.h>

#include "support/ratio_reporter.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "metrics/alloc_count.hpp"
#include "metrics/registry.hpp"

namespace {

constexpr util::Duration kDuration{0, 120'000'000};

metrics::MetricsRegistry& registry() {
  static metrics::MetricsRegistry r = [] {
    metrics::MetricsRegistry m;
    // Create every series used below so the loops only find them.
    m.record_request("openai", "/v1/chat/completions", true, "miss", kDuration);
    m.record_upstream("openai", 200, kDuration);
    return m;
  }();
  return r;
}

// A wall clock that moves 1 ms per reading: the dashboard window then holds at most
// 300,000 events and reaches the steady state a long-running proxy is in, where new
// events reuse the room of pruned ones.
util::UnixTime fast_clock() {
  static std::atomic<std::int64_t> millis{0};
  std::int64_t t = millis.fetch_add(1, std::memory_order_relaxed);
  return {1'700'000'000 + t / 1000, static_cast<std::uint32_t>(t % 1000) * 1'000'000};
}

metrics::MetricsRegistry& steady_registry() {
  static metrics::MetricsRegistry r = [] {
    metrics::MetricsRegistry m(&fast_clock);
    for (int i = 0; i < 400'000; ++i) m.record_request("openai", "/v1/chat/completions", true, "miss", kDuration);
    m.record_upstream("openai", 200, kDuration);
    return m;
  }();
  return r;
}

std::atomic<std::uint64_t> g_shared{0};

void report_allocations(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs_per_call"] = benchmark::Counter(
      static_cast<double>(bench::thread_allocations() - before) / static_cast<double>(state.iterations()),
      benchmark::Counter::kAvgThreads);
}

void BM_BareAtomic(benchmark::State& state) {
  std::uint64_t before = bench::thread_allocations();
  for (auto _ : state) g_shared.fetch_add(1, std::memory_order_relaxed);
  report_allocations(state, before);
}

void BM_RecordRequestAndUpstream(benchmark::State& state) {
  const metrics::MetricsRegistry r = registry();
  std::uint64_t before = bench::thread_allocations();
  for (auto _ : state) {
    r.record_request("openai", "/v1/chat/completions", true, "miss", kDuration);
    r.record_upstream("openai", 200, kDuration);
  }
  report_allocations(state, before);
}

// As above once the dashboard window is full (see fast_clock).
void BM_RecordSteadyWindow(benchmark::State& state) {
  const metrics::MetricsRegistry r = steady_registry();
  std::uint64_t before = bench::thread_allocations();
  for (auto _ : state) {
    r.record_request("openai", "/v1/chat/completions", true, "miss", kDuration);
    r.record_upstream("openai", 200, kDuration);
  }
  report_allocations(state, before);
}

// The same metric updates as above without the dashboard note.
void BM_RecordWithoutDashboard(benchmark::State& state) {
  const metrics::MetricsRegistry r = registry();
  std::uint64_t before = bench::thread_allocations();
  for (auto _ : state) {
    r.requests_total().with_label_values({"openai", "/v1/chat/completions", "true"}).inc();
    r.request_duration_seconds().with_label_values({"openai", "miss"}).observe(kDuration.as_secs_f64());
    r.upstream_duration_seconds()
        .with_label_values({"openai", metrics::status_class(200)})
        .observe(kDuration.as_secs_f64());
  }
  report_allocations(state, before);
}

// The hot path holding series handles: no lookup, only the atomic updates.
void BM_RecordThroughHandles(benchmark::State& state) {
  const metrics::MetricsRegistry r = registry();
  auto& requests = r.requests_total().with_label_values({"openai", "/v1/chat/completions", "true"});
  auto& duration = r.request_duration_seconds().with_label_values({"openai", "miss"});
  auto& upstream = r.upstream_duration_seconds().with_label_values({"openai", "2xx"});
  std::uint64_t before = bench::thread_allocations();
  for (auto _ : state) {
    requests.inc();
    duration.observe(kDuration.as_secs_f64());
    upstream.observe(kDuration.as_secs_f64());
  }
  report_allocations(state, before);
}

BENCHMARK(BM_BareAtomic)->Threads(1)->Threads(8)->UseRealTime();
// One thread shows the cost of the dashboard note when its mutex is not contended.
// With the system clock every event stays in the five-minute window, which grows.
BENCHMARK(BM_RecordRequestAndUpstream)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_RecordSteadyWindow)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_RecordWithoutDashboard)->Threads(8)->UseRealTime();
BENCHMARK(BM_RecordThroughHandles)->Threads(8)->UseRealTime();

// Prints each benchmark's time against the bare atomic's, measured in this run.
class RatioReporter : public bench_support::RatioReporter {
 public:
  // Each benchmark against the bare atomic with the same thread count.
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nratio against BM_BareAtomic with as many threads, same run:\n");
    for (const auto& [name, t] : ns()) {
      auto threads = name.find("/threads:");
      if (threads == std::string::npos) continue;
      auto base = ns().find("BM_BareAtomic/real_time" + name.substr(threads));
      if (base == ns().end() || base->second <= 0) continue;
      std::printf("  %-55s %8.2f ns  %7.2fx  (baseline %.2f ns)\n", name.c_str(), t, t / base->second,
                  base->second);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
