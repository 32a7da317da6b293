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

// Appends "authorization", "anthropic-version", "anthropic-beta", "x-api-key",
// "openai-organization", "openai-project" and "openai-beta" (first value each, visible
// ASCII or tab only).
void with_forwarded_headers(upstream::Request& request, const http::Headers& client_headers);

struct UpstreamAnswer {
  upstream::Response response;
  // The first attempt answered 429, 502, 503 or 504 and there was no fallback to try:
  // the answer is relayed as it came but counted as a failed call.
  bool failed_call = false;
};

// POST of the JSON body to base + path (the route and the client's query string);
// 429/502/503/504, send errors and time-outs are retried once on the fallback when one
// is configured. A call cancelled by the client's leaving is not retried.
boost::asio::awaitable<util::Result<UpstreamAnswer, FailureClass>> send_with_fallback(
    const AppState& state, std::string_view base_url, std::string_view path, std::string body,
    const http::Headers& client_headers);

// The answer relayed whole: its status, its body and, of its head, the content-type
// ("application/octet-stream" when it has none), the headers that tell a client
// when to retry and which request it was, and a redirect's location.
http::Response relayed_response(std::uint16_t status, const std::vector<upstream::Header>& headers, std::string body);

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
  std::string query;  // the client's query string with its "?", or empty
};

// Answers once the final upstream outcome is known: a streamed 2xx as events (with the
// same relayed headers as a whole answer), any other answer relayed whole, a failed
// call as a problem document.
boost::asio::awaitable<http::Response> forward_to_upstream(ForwardRequest request, SharedState state,
                                                           const http::Headers& headers);

// 200 with the four event-stream headers and "x-quorvanel-cache: HIT".
http::Response cached_sse_response(runtime::ByteStreamPtr body);

}  // namespace router::handlers
