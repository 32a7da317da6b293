// A 50-frame answer stream cut and sent to the client as the relay does, restored with a
// map of 8 placeholders (whole in their events, or cut over two), against the same
// stream without a map.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>

#include "guardrail/redaction_map.hpp"
#include "metrics/registry.hpp"
#include "proxy/restorer.hpp"
#include "sse/frame.hpp"

namespace {

constexpr int kFrames = 50;

// One SSE data event of a completion chunk with `content` pasted in unescaped, so callers must
// pass text that needs no JSON escaping; the blank line ends the event.
std::string frame(const std::string& content) {
  return R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"m",)"
         R"("choices":[{"index":0,"delta":{"content":")" +
         content + R"("},"finish_reason":null}]})" + "\n\n";
}

// Every sixth frame carries a placeholder; `cut` puts its second half in the next frame.
std::string answer_stream(bool cut) {
  std::string stream;
  std::string carried;
  // kFrames - 1 content events plus the closing [DONE] event make kFrames events in all.
  for (int i = 0; i < kFrames - 1; ++i) {
    // std::exchange moves the carried half into this frame and empties `carried`, so each half is
    // prepended exactly once.
    std::string content = std::exchange(carried, {}) + "chunk " + std::to_string(i) + " of the answer";
    if (i % 6 == 0) {
      const std::string placeholder = "[REDACTED_SECRET_" + std::to_string(i / 6 + 1) + "]";
      // With `cut`, the first 9 characters "[REDACTED" stay here and, for i = 12, "_SECRET_3]" is
      // carried to the start of the next frame's content.
      content += " " + placeholder.substr(0, cut ? 9 : placeholder.size());
      if (cut) carried = placeholder.substr(9);
    }
    stream += frame(content);
  }
  stream += "data: [DONE]\n\n";
  return stream;
}

// The parser hands each raw event to the restorer, which appends to `out`; append_held is called
// once after the last event. The size is returned so DoNotOptimize depends on the output.
std::size_t run_stream(const std::string& stream, std::shared_ptr<const guardrail::redaction_map::RedactionMap> map,
                       const metrics::MetricsRegistry& metrics) {
  proxy::restorer::StreamRestorer restorer(std::move(map), false, metrics);
  sse::frame::SseFrameParser parser;
  std::string out;
  out.reserve(stream.size() + 64);
  parser.feed(stream, [&](std::string_view raw) { restorer.append_frame(raw, out); });
  restorer.append_held(out);
  return out.size();
}

// The placeholders that placeholder_for returns are not kept; the calls only fill the map with
// eight secrets.
std::shared_ptr<guardrail::redaction_map::RedactionMap> eight_secrets() {
  auto map = guardrail::redaction_map::RedactionMap::create();
  for (int i = 1; i <= 8; ++i) map->placeholder_for("sk-secret-value-number-" + std::to_string(i));
  return map;
}

// The stream and map are built once outside the loop; each iteration builds a fresh restorer and
// parser, so their setup is timed too. Bytes processed count the input stream.
void BM_StreamRestore(benchmark::State& state, bool cut) {
  const std::string stream = answer_stream(cut);
  const auto map = eight_secrets();
  const metrics::MetricsRegistry metrics;
  for (auto _ : state) benchmark::DoNotOptimize(run_stream(stream, map, metrics));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
// These register as "BM_StreamRestore/8Placeholders" and "BM_StreamRestore/8CutPlaceholders", the
// names main.cpp's ratios look up.
BENCHMARK_CAPTURE(BM_StreamRestore, 8Placeholders, false);
BENCHMARK_CAPTURE(BM_StreamRestore, 8CutPlaceholders, true);

void BM_StreamWithoutMap(benchmark::State& state) {
  const std::string stream = answer_stream(false);
  const metrics::MetricsRegistry metrics;
  for (auto _ : state) benchmark::DoNotOptimize(run_stream(stream, nullptr, metrics));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_StreamWithoutMap);

}  // namespace
