// A 50-frame answer stream cut, restored and rebuilt with a map of 8 placeholders,
// against the same stream without a map.
#include <benchmark/benchmark.h>

#include <string>

#include "guardrail/redaction_map.hpp"
#include "metrics/registry.hpp"
#include "sse/frame.hpp"

namespace {

constexpr int kFrames = 50;

std::string answer_stream() {
  std::string stream;
  for (int i = 0; i < kFrames - 1; ++i) {
    std::string content = "chunk " + std::to_string(i) + " of the answer";
    if (i % 6 == 0) content += " [REDACTED_SECRET_" + std::to_string(i / 6 + 1) + "]";
    stream += R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"m",)"
              R"("choices":[{"index":0,"delta":{"content":")" +
              content + R"("},"finish_reason":null}]})" + "\n\n";
  }
  stream += "data: [DONE]\n\n";
  return stream;
}

std::size_t run_stream(const std::string& stream, const guardrail::redaction_map::RedactionMap* map,
                       const metrics::MetricsRegistry& metrics) {
  sse::frame::SseFrameParser parser;
  std::size_t sent = 0;
  parser.push(stream);
  while (auto bytes = parser.next_frame()) {
    sse::frame::Frame frame = sse::frame::parse_frame_bytes(std::move(*bytes));
    const std::string out =
        map != nullptr && !map->is_empty() ? frame.restore_placeholders(*map, false, metrics).to_bytes() : frame.to_bytes();
    sent += out.size();
  }
  return sent;
}

void BM_StreamRestore8Placeholders(benchmark::State& state) {
  const std::string stream = answer_stream();
  guardrail::redaction_map::RedactionMap map;
  for (int i = 1; i <= 8; ++i) map.placeholder_for("sk-secret-value-number-" + std::to_string(i));
  const metrics::MetricsRegistry metrics;
  for (auto _ : state) benchmark::DoNotOptimize(run_stream(stream, &map, metrics));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_StreamRestore8Placeholders);

void BM_StreamWithoutMap(benchmark::State& state) {
  const std::string stream = answer_stream();
  const metrics::MetricsRegistry metrics;
  for (auto _ : state) benchmark::DoNotOptimize(run_stream(stream, nullptr, metrics));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_StreamWithoutMap);

}  // namespace
