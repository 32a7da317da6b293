// The state tracker on a 64 KiB conversation (a scope that remembers the previous
// request against a fresh scope), and under 8 threads over 10,000 scopes and on one
// scope of long blocks (each against one thread). Each comparison is printed as a
// ratio after the runs.

#include <benchmark/benchmark.h>

#include "support/ratio_reporter.hpp"

#include <atomic>
#include <cstdio>
#include <map>
#include <string>

#include "compressor/state_tracker.hpp"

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

// Turns that repeat an attachment and earlier paragraphs, as an agent's prompts do.
ChatCompletionRequest conversation(std::size_t bytes) {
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
    std::string user = attachment + "\n\n" + paragraph(turn, 60) + "\n\n" + paragraph(turn + 1, 60) +
                       "\n```cpp\n" + paragraph(turn + 3, 30) + "\n```";
    std::string assistant = paragraph(turn + 100, 90);
    size += user.size() + assistant.size();
    add("user", std::move(user));
    add("assistant", std::move(assistant));
  }
  return request;
}

const ChatCompletionRequest& sample() {
  static const ChatCompletionRequest request = conversation(64 * 1024);
  return request;
}

void run_conversation(benchmark::State& state, bool fresh_scope) {
  compressor::StateTracker tracker(0, util::Duration{});
  std::uint64_t session = 0;
  (void)tracker.compress_chat_request("t", "same", sample());
  for (auto _ : state) {
    state.PauseTiming();
    auto request = sample();
    auto scope = fresh_scope ? std::to_string(++session) : std::string("same");
    state.ResumeTiming();
    auto out = tracker.compress_chat_request("t", scope, std::move(request));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 64 * 1024);
}

void BM_ChatRequestFreshScope(benchmark::State& state) { run_conversation(state, true); }
void BM_ChatRequestKnownScope(benchmark::State& state) { run_conversation(state, false); }
BENCHMARK(BM_ChatRequestFreshScope)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChatRequestKnownScope)->Unit(benchmark::kMicrosecond);

constexpr int kScopes = 10000;

compressor::StateTracker& shared_tracker() {
  static compressor::StateTracker tracker(kScopes, util::Duration{});
  return tracker;
}

void BM_TrackerScopes(benchmark::State& state) {
  auto& tracker = shared_tracker();
  const std::string text = "You are a helpful assistant.\n\n" + paragraph(state.thread_index(), 40);
  std::uint64_t i = static_cast<std::uint64_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    i = i * 6364136223846793005ULL + 1442695040888963407ULL;
    auto out = tracker.compress_message("tenant", std::to_string((i >> 33) % kScopes), text);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_TrackerScopes)->Threads(1)->UseRealTime();
BENCHMARK(BM_TrackerScopes)->Threads(8)->UseRealTime();

// Concurrent requests of one scope with long blocks: each retires a memory that
// another thread most likely built.
void BM_OneScopeLongBlocks(benchmark::State& state) {
  static compressor::StateTracker tracker(kScopes, util::Duration{});
  static const std::string text = [] {
    std::string s;
    for (int b = 0; b < 16; ++b) s.append(paragraph(b * 50, 300)).append("\n\n");
    return s;
  }();
  for (auto _ : state) {
    auto out = tracker.compress_message("tenant", "one", text);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_OneScopeLongBlocks)->Threads(1)->UseRealTime();
BENCHMARK(BM_OneScopeLongBlocks)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench_support::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("64 KiB chat request, known scope vs fresh scope", "BM_ChatRequestFreshScope",
                       "BM_ChatRequestKnownScope");
  reporter.print_ratio("tracker, 10000 scopes, 8 threads vs 1 thread (wall ns per op)",
                       "BM_TrackerScopes/real_time/threads:1", "BM_TrackerScopes/real_time/threads:8");
  reporter.print_ratio("one scope, 16 blocks of 2 KiB, 8 threads vs 1 thread (wall ns per op)",
                       "BM_OneScopeLongBlocks/real_time/threads:1", "BM_OneScopeLongBlocks/real_time/threads:8");
  benchmark::Shutdown();
  return 0;
}
