// Read + convert + write of a 64 KiB chat request with 40 messages, against a bare
// nlohmann parse + dump of the same bytes in the same run. Allocations per
// iteration are counted for both, so a per-byte allocation would show at once.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "json/read.hpp"
#include "models/alloc_count.hpp"
#include "models/openai.hpp"

namespace {

// 40 messages of mixed kinds (strings with escapes and non-ASCII text, text-part
// arrays, a tool call) plus members that the model does not name; about 64 KiB.
std::string make_request() {
  // The system message opens the messages array; every later message is added with a leading
  // comma, and the array is closed after the loop.
  std::string body = R"({"model":"gpt-4o-mini","temperature":0.7,"max_tokens":1024,"stream":true,)"
                     R"("tools":[{"type":"function","function":{"name":"lookup","parameters":{"type":"object"}}}],)"
                     R"("messages":[{"role":"system","content":"You are a careful assistant.\nAnswer briefly."})";
  const std::string sentence =
      R"(The quick brown fox jumps over the lazy dog \"again\" \u2014 caf\u00e9 na\u00efve r\u00e9sum\u00e9. )";
  // i runs 1 to 39, one message each, plus the system message gives 40; the tool-call branch emits
  // two messages and skips the next i to keep that count.
  for (int i = 1; i < 40; ++i) {
    std::string text;
    for (int k = 0; k < 15; ++k) text += sentence;
    text += "Line " + std::to_string(i) + R"(\n\tend.)";
    body += ',';
    // i = 5, 15, 25, 35: content is an array with a text part and an image part.
    if (i % 10 == 5) {
      body += R"({"role":"user","content":[{"type":"text","text":")" + text +
              R"("},{"type":"image_url","image_url":{"url":"https://example.invalid/a.png"}}]})";
    } else if (i % 10 == 8) {
      // i = 8, 18, 28, 38: an assistant message with null content and string-encoded arguments,
      // followed by its tool reply, which takes the place of i + 1 (9, 19, 29, 39).
      body += R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_)" + std::to_string(i) +
              R"(","type":"function","function":{"name":"lookup","arguments":"{\"q\":\"fox\",\"n\":3.25}"}}]},)";
      body += R"({"role":"tool","tool_call_id":"call_)" + std::to_string(i) + R"(","content":")" + text + "\"}";
      ++i;
    } else {
      // Odd i gives a user message, even i an assistant one.
      body += std::string(R"({"role":")") + (i % 2 == 1 ? "user" : "assistant") + R"(","content":")" + text + "\"}";
    }
  }
  body += "]}";
  // Pad the system prompt so that the body is exactly 64 KiB.
  constexpr std::size_t kSize = 64 * 1024;
  // The padding goes just before "Answer briefly." inside the system prompt; dots need no
  // escaping. A body already at or above 64 KiB is left as it is.
  const std::size_t at = body.find("Answer briefly.");
  if (body.size() < kSize) body.insert(at, kSize - body.size(), '.');
  return body;
}

// Built once on first use; main calls it before any benchmark so the build is never timed.
const std::string& request_body() {
  static const std::string body = make_request();
  return body;
}

// The count is global over the whole program and averaged per iteration by kAvgIterations; bytes
// per iteration are the body size.
void report(benchmark::State& state, std::uint64_t allocations_before) {
  const auto allocations = bench::allocation_count() - allocations_before;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request_body().size()));
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

void BM_Baseline_NlohmannParseDump(benchmark::State& state) {
  const std::string& body = request_body();
  const auto before = bench::allocation_count();
  for (auto _ : state) {
    auto value = nlohmann::json::parse(body);
    std::string out = value.dump();
    benchmark::DoNotOptimize(out.data());
  }
  report(state, before);
}
BENCHMARK(BM_Baseline_NlohmannParseDump);

void BM_ReadConvertWrite(benchmark::State& state) {
  const std::string& body = request_body();
  const auto before = bench::allocation_count();
  for (auto _ : state) {
    auto value = json::read(body);
    // The dereferences assume read and deserialize succeed, which main checks on the same body
    // before any benchmark runs.
    auto request = models::openai::ChatCompletionRequest::deserialize(std::move(*value));
    std::string out = request->serialize();
    benchmark::DoNotOptimize(out.data());
  }
  report(state, before);
}
BENCHMARK(BM_ReadConvertWrite);

// The reader alone, to show where the time of the line above goes.
void BM_ReadOnly(benchmark::State& state) {
  const std::string& body = request_body();
  const auto before = bench::allocation_count();
  for (auto _ : state) {
    auto value = json::read(body);
    benchmark::DoNotOptimize(value->size());
  }
  report(state, before);
}
BENCHMARK(BM_ReadOnly);

// Keeps times by function name, in the run's own time unit; both compared benchmarks use the
// default unit, so their ratio does not depend on it.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With --benchmark_repetitions the median stands for the benchmark.
    for (const auto& run : runs) {
      const std::string& name = run.run_name.function_name;
      // Each iteration run overwrites the stored time until a median arrives; once a name has a
      // median, later iteration runs no longer replace it. With 3 repetitions, the time is the
      // last repetition's until the median aggregate overwrites it.
      if (run.run_type == Run::RT_Iteration && !medians_.contains(name)) times_[name] = run.GetAdjustedRealTime();
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_.insert(name);
        times_[name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Returns 0 for a name never reported, which main reads as absent.
  double time(const std::string& name) const {
    const auto it = times_.find(name);
    return it == times_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The body is checked once up front; if it does not read or convert, the program returns 1
  // before running anything.
  const std::string& body = request_body();
  auto check = json::read(body);
  if (!check || !models::openai::ChatCompletionRequest::deserialize(std::move(*check))) return 1;
  std::printf("request: %zu bytes, 40 messages\n", body.size());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double baseline = reporter.time("BM_Baseline_NlohmannParseDump");
  const double ours = reporter.time("BM_ReadConvertWrite");
  // The ratio is printed only when both benchmarks ran, for example not when --benchmark_filter
  // left one out.
  if (baseline > 0 && ours > 0) {
    std::printf("ratio read+convert+write / nlohmann parse+dump: %.2f (goal <= 1.50)\n", ours / baseline);
  }
  benchmark::Shutdown();
  return 0;
}
