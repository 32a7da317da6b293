#pragma once
// The processing pipeline of a streamed cache miss: the bootstrap comment, then every
// upstream frame as soon as it is complete (placeholders restored), a verbatim capture
// of the upstream bytes, and, after a completed stream, a cache write handed to the
// store's writer (dropped, and counted, when the writer's queue is full).
// A frame that outgrows kMaxFrameBytes is relayed as it arrives; a stream that outgrows
// either bound is not stored.

#include <memory>
#include <string>

#include "cache/store.hpp"
#include "guardrail/redaction_map.hpp"
#include "metrics/registry.hpp"
#include "runtime/byte_stream.hpp"

namespace proxy::pipeline {

struct PipelineContext {
  std::string cache_key;  // empty: nothing is stored
  std::string model;
  metrics::MetricsRegistry metrics;
  std::shared_ptr<guardrail::redaction_map::RedactionMap> redaction_map;  // null with redaction off
  bool anthropic = false;

  std::string_view provider() const { return anthropic ? "anthropic" : "openai"; }
};

// Bytes of one unfinished frame held while its end is awaited.
inline constexpr std::size_t kMaxFrameBytes = 4 * 1024 * 1024;
// Upstream bytes kept for the cache.
inline constexpr std::size_t kMaxCaptureBytes = 32 * 1024 * 1024;

runtime::ByteStreamPtr create_processing_pipeline(runtime::ByteStreamPtr upstream_body, cache::store::Store store,
                                                  PipelineContext ctx);

}  // namespace proxy::pipeline
