#pragma once
// Carrying a request to the upstream: the base URL, the forwarded headers, the single
// retry against the fallback, and the streamed and buffered answers.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "guardrail/redaction_map.hpp"
#include "http/message.hpp"
#include "router/app_state.hpp"
#include "upstream/client.hpp"
#include "util/clock.hpp"

namespace router::handlers {

using SharedState = std::shared_ptr<const AppState>;

enum class FailureClass : unsigned char { Upstream, Timeout };
// "upstream" or "timeout": also the error_class label.
std::string_view failure_class_text(FailureClass c) noexcept;

// The local upstream when the model matches the local pattern anywhere, else the main one.
const std::string& get_upstream_url(const AppState& state, std::string_view model);

// Appends "authorization", "anthropic-version", "anthropic-beta" and "x-api-key" (first
// value each, visible ASCII or tab only).
void with_forwarded_headers(upstream::Request& request, const http::Headers& client_headers);

// POST of the body to base + route; 429/502/503/504, send errors and time-outs are
// retried once on the fallback when one is configured.
boost::asio::awaitable<util::Result<upstream::Response, FailureClass>> send_with_fallback(
    const AppState& state, std::string_view base_url, std::string_view route, std::string body,
    const http::Headers& client_headers);

struct ForwardRequest {
  std::string body;
  std::string cache_key;  // empty: nothing is stored
  std::string model;
  util::Instant start;
  std::string_view route;     // static text
  std::string_view provider;  // static text
  std::shared_ptr<guardrail::redaction_map::RedactionMap> redaction_map;
  bool stream = false;
  bool anthropic = false;
};

boost::asio::awaitable<http::Response> forward_to_upstream(ForwardRequest request, SharedState state,
                                                           const http::Headers& headers);

// 200 with the four event-stream headers and "x-quorvanel-cache: HIT".
http::Response cached_sse_response(runtime::ByteStreamPtr body);

}  // namespace router::handlers
