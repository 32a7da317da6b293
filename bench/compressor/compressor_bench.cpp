// Repeated-block removal on a 64 KiB agent conversation whose turns repeat an
// attachment and earlier paragraphs, and on one of the same size with nothing repeated
// (the texts are only cut and compared). Each is printed against a copy of the request,
// which the handler makes anyway for the cache key.

#include <benchmark/benchmark.h>

#include <string>

#include "compressor/repeats.hpp"
#include "support/ratio_reporter.hpp"

namespace {

using models::openai::ChatCompletionRequest;
using models::openai::ChatMessage;

std::string paragraph(int seed, int words) {
  static const char* kWords[] = {"cache", "stream", "token", "scope", "prompt", "block", "reply", "model"};
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (i > 0) s.push_back(i % 12 == 0 ? '\n' : ' ');
    s.append(kWords[(seed * 31 + i * 7) % 8]).append(std::to_string(seed + i));
  }
  return s;
}

// Turns that repeat an attachment and earlier paragraphs, as an agent's prompts do, or
// every paragraph new.
ChatCompletionRequest conversation(std::size_t bytes, bool repeats) {
  ChatCompletionRequest request;
  request.model = "m";
  const std::string attachment = "<file path=\"src/main.cpp\">\n" + paragraph(1, 120) + "\n</file>";
  auto add = [&](const char* role, std::string text) {
    ChatMessage m;
    m.role = role;
    m.content = std::move(text);
    request.messages.push_back(std::move(m));
  };
  add("system", paragraph(0, 200) + "\n\n===\n" + paragraph(2, 80));
  std::size_t size = 0;
  for (int turn = 0; size < bytes; ++turn) {
    const int seed = repeats ? turn : turn * 1000;
    std::string user = (repeats ? attachment : paragraph(seed + 500, 120)) + "\n\n" + paragraph(seed, 60) +
                       "\n\n" + paragraph(seed + 1, 60) + "\n```cpp\n" + paragraph(seed + 3, 30) + "\n```" +
                       (repeats ? "" : std::to_string(seed));  // a bare closing fence is a repeat too
    std::string assistant = paragraph(turn + 100, 90);
    size += user.size() + assistant.size();
    add("user", std::move(user));
    add("assistant", std::move(assistant));
  }
  return request;
}

const ChatCompletionRequest& sample(bool repeats) {
  static const ChatCompletionRequest with = conversation(64 * 1024, true);
  static const ChatCompletionRequest without = conversation(64 * 1024, false);
  return repeats ? with : without;
}

void BM_CopyRequest(benchmark::State& state) {
  for (auto _ : state) {
    auto request = sample(true);
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 64 * 1024);
}
BENCHMARK(BM_CopyRequest)->Unit(benchmark::kMicrosecond);

void BM_ChatRequest(benchmark::State& state) {
  const bool repeats = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto request = sample(repeats);
    state.ResumeTiming();
    compressor::compress_chat_request(request);
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 64 * 1024);
}
BENCHMARK(BM_ChatRequest)->ArgName("repeats")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench_support::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("64 KiB chat request with repeats, compressed vs copied", "BM_CopyRequest",
                       "BM_ChatRequest/repeats:1");
  reporter.print_ratio("64 KiB chat request without repeats, compressed vs copied", "BM_CopyRequest",
                       "BM_ChatRequest/repeats:0");
  benchmark::Shutdown();
  return 0;
}
