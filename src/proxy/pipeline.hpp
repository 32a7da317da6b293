#pragma once
// The processing pipeline of a streamed cache miss: the bootstrap comment, then every
// upstream frame as soon as it is complete (placeholders restored), a verbatim capture
// of the upstream bytes, and, after a completed stream, a cache write off the workers.

#include <memory>
#include <string>

#include "cache/store.hpp"
#include "guardrail/redaction_map.hpp"
#include "metrics/registry.hpp"
#include "runtime/byte_stream.hpp"
#include "sse/frame.hpp"

namespace proxy::pipeline {

struct PipelineContext {
  std::string cache_key;  // empty: nothing is stored
  std::string model;
  metrics::MetricsRegistry metrics;
  std::shared_ptr<guardrail::redaction_map::RedactionMap> redaction_map;  // null with redaction off
  bool anthropic = false;

  std::string_view provider() const { return anthropic ? "anthropic" : "openai"; }
};

// The frame as the client receives it: restored when the request's map holds placeholders.
std::string client_frame_bytes(const sse::frame::Frame& frame, const PipelineContext& ctx);

runtime::ByteStreamPtr create_processing_pipeline(runtime::ByteStreamPtr upstream_body, cache::store::Store store,
                                                  PipelineContext ctx);

}  // namespace proxy::pipeline
