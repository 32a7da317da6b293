// The prompt path of a messages request, step by step, on the body in the file named
// by PROMPT_BENCH_BODY; bench/run.sh gives it the relay bench's large request
// (`bench/relay/fixtures.py body large FILE`). Each step runs on what the step before
// it left, as the handler runs them.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "cache/semantic.hpp"
#include "compressor/repeats.hpp"
#include "guardrail/redactor.hpp"
#include "json/read.hpp"
#include "models/anthropic.hpp"

namespace {

std::string g_body;

models::anthropic::MessagesRequest read_request() {
  auto value = json::read(g_body);
  auto request = models::anthropic::MessagesRequest::deserialize(std::move(*value));
  return std::move(*request);
}

void BM_Read(benchmark::State& state) {
  for (auto _ : state) {
    auto value = json::read(g_body);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_body.size()));
}
BENCHMARK(BM_Read);

// Times `step` on a fresh copy of the request; the copy and its teardown are not timed.
template <class Step>
void on_a_copy(benchmark::State& state, Step step) {
  const auto request = read_request();
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = request;
    state.ResumeTiming();
    auto left = step(copy);
    benchmark::DoNotOptimize(left);
    state.PauseTiming();
    copy = {};
    left = {};
    state.ResumeTiming();
  }
}

// The key as the handler makes it under the default strategy.
std::string key_of(const models::anthropic::MessagesRequest& request) {
  const auto material = request.extract_cache_key_material(cache::semantic::CacheKeyStrategy::WindowN, 4);
  return cache::semantic::generate_cache_key("", request.model, "anthropic", material);
}

void BM_Redact(benchmark::State& state) {
  on_a_copy(state, [](auto& copy) { return guardrail::redactor::redact_messages_request(std::move(copy)); });
}
BENCHMARK(BM_Redact);

void BM_CacheKey(benchmark::State& state) {
  const auto request = read_request();
  for (auto _ : state) {
    auto key = key_of(request);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_CacheKey);

void BM_RemoveBlocks(benchmark::State& state) {
  on_a_copy(state, [](auto& copy) { return compressor::compress_messages_request(copy); });
}
BENCHMARK(BM_RemoveBlocks);

void BM_Serialize(benchmark::State& state) {
  const auto request = read_request();
  for (auto _ : state) {
    auto text = request.serialize();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Serialize);

// Everything the handler does with the prompt of a miss, teardown included.
void BM_Whole(benchmark::State& state) {
  for (auto _ : state) {
    auto redacted = guardrail::redactor::redact_messages_request(read_request());
    auto key = key_of(redacted.request);
    compressor::compress_messages_request(redacted.request);
    auto text = redacted.request.serialize();
    benchmark::DoNotOptimize(key);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_body.size()));
}
BENCHMARK(BM_Whole);

}  // namespace

int main(int argc, char** argv) {
  const char* path = std::getenv("PROMPT_BENCH_BODY");
  if (path == nullptr) {
    std::fputs("prompt_bench: set PROMPT_BENCH_BODY to a messages request (bench/relay/fixtures.py body large FILE)\n",
               stderr);
    return 2;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  g_body = s.str();
  auto value = json::read(g_body);
  if (!value || !models::anthropic::MessagesRequest::deserialize(std::move(*value))) {
    std::fputs("prompt_bench: the body is not a messages request\n", stderr);
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
