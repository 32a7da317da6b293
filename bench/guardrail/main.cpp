// Runs the benchmarks, then prints each measured case against its same-run baseline.
#include <benchmark/benchmark.h>

#include "support/ratio_reporter.hpp"

#include <cstdio>
#include <map>
#include <string>
#include <vector>


// Runs every registered benchmark, then prints ratios between pairs of them, each measured in this
// same run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench_support::RatioReporter reporter;
  // The reporter records each case's real nanoseconds per iteration as its runs finish, so the
  // ratios below can only be printed after this call returns.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Each call names the baseline first and the measured case second, matched by full benchmark
  // name; if either did not run or errored, or the baseline is zero, that line is left out.
  reporter.print_ratio("redact_chat_request, 64 KiB with 8 secrets vs one trivial RE2 pass", "BM_Re2TrivialPass",
                       "BM_RedactChatRequest");
  reporter.print_ratio("redact_chat_request, 64 KiB of tool calls and tool output without secrets vs parsing the arguments",
                       "BM_ParseToolArguments", "BM_RedactToolTraffic");
  reporter.print_ratio("50-frame stream restored with 8 placeholders vs without a map", "BM_StreamWithoutMap",
                       "BM_StreamRestore/8Placeholders");
  // The uncut restore is the baseline here, so this ratio shows only the extra cost of
  // placeholders split over two events.
  reporter.print_ratio("the same with each placeholder cut over two events vs whole", "BM_StreamRestore/8Placeholders",
                       "BM_StreamRestore/8CutPlaceholders");
  benchmark::Shutdown();
  return 0;
}
