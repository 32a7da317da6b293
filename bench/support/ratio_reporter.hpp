#pragma once
// A console reporter that also keeps each benchmark's real time per iteration (in
// nanoseconds), so a run can print its cases against a baseline measured in the same run.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench_support {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        ns_[run.benchmark_name()] = run.GetAdjustedRealTime() * to_ns(run.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Real nanoseconds per iteration of every case seen, by name.
  const std::map<std::string, double>& ns() const { return ns_; }

  void print_ratio(const std::string& label, const std::string& baseline, const std::string& measured) const {
    auto b = ns_.find(baseline);
    auto m = ns_.find(measured);
    if (b == ns_.end() || m == ns_.end() || b->second <= 0) return;
    std::printf("%s: %.1f ns/op against %.1f ns/op baseline, ratio %.3f\n", label.c_str(), m->second, b->second,
                m->second / b->second);
  }

 private:
  static double to_ns(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kSecond: return 1e9;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kMicrosecond: return 1e3;
      case benchmark::kNanosecond: return 1;
    }
    return 1;
  }

  std::map<std::string, double> ns_;
};

}  // namespace bench_support
