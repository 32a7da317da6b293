#include "router/forward.hpp"

#include <boost/asio/this_coro.hpp>

#include "proxy/pipeline.hpp"
#include "router/metered_stream.hpp"
#include "router/problem.hpp"
#include "upstream/read_all.hpp"
#include "util/text.hpp"

namespace router::handlers {

namespace {

// An empty SSE comment: event-stream readers skip it.
constexpr std::string_view kIdleProbe = ":\n\n";


bool retried_status(std::uint16_t s) { return s == 429 || s == 502 || s == 503 || s == 504; }
bool success(std::uint16_t s) { return s >= 200 && s <= 299; }

FailureClass failure_of(const upstream::Error& e) {
  return e.kind == upstream::ErrorKind::Timeout ? FailureClass::Timeout : FailureClass::Upstream;
}

// Whether the client left: the server cancels the handler then, and what is waited
// on fails. Such a failure is neither retried nor counted.
boost::asio::awaitable<bool> cancelled() {
  boost::asio::cancellation_state cs = co_await boost::asio::this_coro::cancellation_state;
  co_return cs.cancelled() != boost::asio::cancellation_type::none;
}

upstream::Request post_to(std::string_view base_url, std::string_view path, std::string body,
                          const http::Headers& client_headers) {
  upstream::Request req;
  req.method = "POST";
  req.url.reserve(base_url.size() + path.size());
  req.url.append(base_url).append(path);
  req.body = std::move(body);
  req.headers.reserve(8);
  req.headers.push_back({"content-type", "application/json"});
  with_forwarded_headers(req, client_headers);
  return req;
}

util::Duration since(util::Instant t) { return util::Duration::from_chrono(util::MonoClock::now() - t); }

// What a client reads off an upstream answer besides its body: which request it was,
// its quota and when to retry, and where a redirect not followed points.
bool relayed_header(std::string_view name, std::uint16_t status) {
  // Names arrive in lower case.
  return name == "retry-after" || name == "x-request-id" || name == "request-id" || name.starts_with("x-ratelimit-") ||
         name.starts_with("anthropic-ratelimit-") || (name == "location" && status >= 300 && status <= 399);
}

void add_relayed_headers(std::uint16_t status, const std::vector<upstream::Header>& from, http::Headers& to) {
  for (const auto& h : from) {
    if (relayed_header(h.name, status)) to.add(h.name, h.value);
  }
}

http::Response streamed_response(runtime::ByteStreamPtr body) {
  http::Response r;
  r.status = 200;
  r.headers.reserve(8);  // with the cache header of a hit, or a few relayed ones
  r.headers.add("content-type", "text/event-stream");
  r.headers.add("cache-control", "no-cache");
  r.headers.add("connection", "keep-alive");
  r.headers.add("x-accel-buffering", "no");
  r.stream = std::move(body);
  r.idle_probe = kIdleProbe;
  return r;
}

http::Response failure_problem(FailureClass c) {
  if (c == FailureClass::Timeout) {
    return problem_response(504, "Gateway Timeout", "Upstream provider did not respond in time");
  }
  return problem_response(502, "Upstream Error", "Upstream network failure");
}

}  // namespace

std::string_view failure_class_text(FailureClass c) noexcept {
  return c == FailureClass::Timeout ? "timeout" : "upstream";
}

const std::string& get_upstream_url(const AppState& state, std::string_view model) {
  if (state.local_model_regex && state.local_upstream_url &&
      re2::RE2::PartialMatch(re2::StringPiece(model.data(), model.size()), *state.local_model_regex)) {
    return *state.local_upstream_url;
  }
  return state.upstream_url;
}

void with_forwarded_headers(upstream::Request& request, const http::Headers& client_headers) {
  for (std::string_view name : {"authorization", "anthropic-version", "anthropic-beta", "x-api-key",
                                "openai-organization", "openai-project", "openai-beta"}) {
    auto v = client_headers.first(name);
    if (v && util::is_visible_ascii_or_tab(*v)) request.headers.push_back({std::string(name), std::string(*v)});
  }
}

boost::asio::awaitable<util::Result<UpstreamAnswer, FailureClass>> send_with_fallback(
    const AppState& state, std::string_view base_url, std::string_view path, std::string body,
    const http::Headers& client_headers) {
  // The body is copied only when a retry may need it.
  std::string first_body = state.fallback_url ? body : std::move(body);
  auto first = co_await state.http_client.send(post_to(base_url, path, std::move(first_body), client_headers));
  if (first) {
    if (!retried_status(first->status)) co_return UpstreamAnswer{std::move(*first)};
    if (!state.fallback_url) co_return UpstreamAnswer{std::move(*first), true};
    // Drained so the connection can be reused; one too large to hold is dropped instead.
    (void)co_await upstream::read_all(*first->body, state.max_held_body);
    first->body.reset();
  } else if (!state.fallback_url) {
    co_return util::Err{failure_of(first.error())};
  }
  if (co_await cancelled()) co_return util::Err{FailureClass::Upstream};  // nobody waits for the retry
  auto retry = co_await state.http_client.send(post_to(*state.fallback_url, path, std::move(body), client_headers));
  if (!retry) co_return util::Err{failure_of(retry.error())};
  co_return UpstreamAnswer{std::move(*retry)};
}

http::Response relayed_response(std::uint16_t status, const std::vector<upstream::Header>& headers, std::string body) {
  http::Response r;
  r.status = status;
  const upstream::Header* content_type = nullptr;
  for (const auto& h : headers) {
    if (h.name == "content-type") {
      content_type = &h;
      break;
    }
  }
  r.headers.add("content-type", content_type != nullptr ? content_type->value : "application/octet-stream");
  add_relayed_headers(status, headers, r.headers);
  r.body = std::move(body);
  return r;
}

boost::asio::awaitable<http::Response> forward_to_upstream(ForwardRequest request, SharedState state,
                                                           const http::Headers& headers) {
  // A streamed request is recorded once whatever its answer; the guard also records it
  // when the handler is dropped because the client left.
  std::unique_ptr<MeteredStream> guard;
  if (request.stream) {
    guard = std::make_unique<MeteredStream>(request.start, state->metrics, request.provider, request.route, "miss", true);
  }
  const std::string& base = get_upstream_url(*state, request.model);
  std::string path;
  path.reserve(request.route.size() + request.query.size());
  path.append(request.route).append(request.query);
  util::Instant upstream_start = util::MonoClock::now();
  auto result = co_await send_with_fallback(*state, base, path, std::move(request.body), headers);
  if (!result) {
    if (!co_await cancelled()) state->metrics.record_error(request.provider, failure_class_text(result.error()));
    co_return failure_problem(result.error());
  }
  upstream::Response& resp = result->response;
  const bool failed_call = result->failed_call;
  if (failed_call) {
    state->metrics.record_error(request.provider, "upstream");
  } else {
    state->metrics.record_upstream(request.provider, resp.status, since(upstream_start));
  }

  if (request.stream && !failed_call && success(resp.status)) {
    proxy::pipeline::PipelineContext ctx{std::move(request.cache_key), std::move(request.model), state->metrics,
                                         std::move(request.redaction_map), request.anthropic};
    auto pipeline = proxy::pipeline::create_processing_pipeline(std::move(resp.body), state->store, std::move(ctx));
    // The pipeline's first item is the bootstrap comment: the client sees it once.
    http::Response out = streamed_response(metered_stream(std::move(pipeline), std::move(guard)));
    add_relayed_headers(resp.status, resp.headers, out.headers);
    co_return out;
  }

  auto body = co_await upstream::read_all(*resp.body, state->max_held_body);
  // An answer cut short is no success: the client would take what came for all of it.
  // One too large to hold is not relayed at all.
  if (!body && (success(resp.status) || body.error().too_large)) {
    resp.body.reset();  // ends the upstream call now
    if (!failed_call && !co_await cancelled()) state->metrics.record_error(request.provider, "upstream");
    co_return failure_problem(FailureClass::Upstream);
  }
  if (success(resp.status)) {
    // Buffered: a streamed request is the guard's to record.
    state->metrics.record_request(request.provider, request.route, false, "miss", since(request.start));
  } else if (!failed_call) {
    state->metrics.record_error(request.provider, "upstream");
  }
  co_return relayed_response(resp.status, resp.headers, body ? std::move(*body) : std::string());
}

http::Response cached_sse_response(runtime::ByteStreamPtr body) {
  http::Response r = streamed_response(std::move(body));
  r.headers.add("x-quorvanel-cache", "HIT");
  return r;
}

}  // namespace router::handlers
