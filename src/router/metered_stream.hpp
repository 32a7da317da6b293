#pragma once
// The guard of a streamed response body: records its request exactly once, when the
// body ends, fails, or is dropped.

#include "metrics/registry.hpp"
#include "runtime/byte_stream.hpp"
#include "util/clock.hpp"

namespace router::handlers {

struct MeteredStream {
  MeteredStream(util::Instant start, metrics::MetricsRegistry metrics, std::string_view provider, std::string_view route,
                std::string_view cache_status, bool stream)
      : start(start), metrics(std::move(metrics)), provider(provider), route(route), cache_status(cache_status),
        stream(stream) {}
  MeteredStream(const MeteredStream&) = delete;
  MeteredStream& operator=(const MeteredStream&) = delete;
  ~MeteredStream() { finish(); }

  void finish();

  util::Instant start;
  metrics::MetricsRegistry metrics;
  std::string_view provider;      // static text
  std::string_view route;         // static text
  std::string_view cache_status;  // static text
  bool stream;
  bool recorded = false;
};

runtime::ByteStreamPtr metered_stream(runtime::ByteStreamPtr inner, std::unique_ptr<MeteredStream> guard);

}  // namespace router::handlers
