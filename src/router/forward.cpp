#include "router/forward.hpp"

#include "proxy/pipeline.hpp"
#include "router/metered_stream.hpp"
#include "router/problem.hpp"
#include "sse/frame.hpp"
#include "upstream/read_all.hpp"
#include "util/text.hpp"

namespace router::handlers {

namespace {

constexpr std::string_view kUpstreamErrorEvent = "data: {\"error\": \"Upstream network failure\"}\n\n";
constexpr std::string_view kTimeoutErrorEvent =
    "data: {\"error\": \"Gateway timeout: Upstream provider did not respond in time\"}\n\n";
constexpr std::string_view kBootstrapPrefix = ": quorvanel bootstrap";

using runtime::StreamItem;

bool retried_status(std::uint16_t s) { return s == 429 || s == 502 || s == 503 || s == 504; }

FailureClass failure_of(const upstream::Error& e) {
  return e.kind == upstream::ErrorKind::Timeout ? FailureClass::Timeout : FailureClass::Upstream;
}

upstream::Request post_to(std::string_view base_url, std::string_view route, std::string body,
                          const http::Headers& client_headers) {
  upstream::Request req;
  req.method = "POST";
  req.url.reserve(base_url.size() + route.size());
  req.url.append(base_url).append(route);
  req.body = std::move(body);
  with_forwarded_headers(req, client_headers);
  return req;
}

util::Duration since(util::Instant t) { return util::Duration::from_chrono(util::MonoClock::now() - t); }

// The streamed answer of a miss: the bootstrap comment first, then the upstream call,
// then the pipeline's items, an error event, or a non-success body as it came.
class UpstreamStream final : public runtime::ByteStream {
 public:
  UpstreamStream(SharedState state, http::Headers headers, std::string body, std::string_view route,
                 proxy::pipeline::PipelineContext ctx)
      : state_(std::move(state)), headers_(std::move(headers)), body_(std::move(body)), route_(route),
        ctx_(std::move(ctx)) {}

  boost::asio::awaitable<StreamItem> next() override {
    if (phase_ == Phase::Call) co_return co_await call();
    if (phase_ == Phase::Relay) co_return co_await relay();
    co_return *poll();
  }

  std::optional<StreamItem> poll() override {
    switch (phase_) {
      case Phase::Bootstrap:
        phase_ = Phase::Call;
        return StreamItem::chunk(std::string(sse::frame::kBootstrapComment));
      case Phase::Call:
        return std::nullopt;  // the upstream call is awaited in next()
      case Phase::Relay:
        if (auto item = pipeline_->poll()) return settle(std::move(*item));
        return std::nullopt;
      case Phase::Done:
        break;
    }
    return StreamItem::end();
  }

 private:
  enum class Phase : unsigned char { Bootstrap, Call, Relay, Done };

  boost::asio::awaitable<StreamItem> call() {
    phase_ = Phase::Done;
    std::string_view provider = ctx_.provider();
    const std::string& base = get_upstream_url(*state_, ctx_.model);
    util::Instant upstream_start = util::MonoClock::now();
    auto result = co_await send_with_fallback(*state_, base, route_, std::move(body_), headers_);
    if (!result) {
      state_->metrics.record_error(provider, failure_class_text(result.error()));
      co_return StreamItem::chunk(
          std::string(result.error() == FailureClass::Timeout ? kTimeoutErrorEvent : kUpstreamErrorEvent));
    }
    upstream::Response& resp = *result;
    state_->metrics.record_upstream(provider, resp.status, since(upstream_start));
    if (resp.status < 200 || resp.status > 299) {
      auto body = co_await upstream::read_all(*resp.body);
      state_->metrics.record_error(provider, "upstream");
      co_return StreamItem::chunk(body ? std::move(*body) : std::string());
    }
    pipeline_ = proxy::pipeline::create_processing_pipeline(std::move(resp.body), state_->store, std::move(ctx_));
    phase_ = Phase::Relay;
    StreamItem first = co_await pipeline_->next();
    // The pipeline opens with its own bootstrap comment; the client has had one.
    if (first.is_chunk() && first.data.size() >= kBootstrapPrefix.size() && first.data.starts_with(kBootstrapPrefix)) {
      co_return co_await relay();
    }
    co_return settle(std::move(first));
  }

  boost::asio::awaitable<StreamItem> relay() { co_return settle(co_await pipeline_->next()); }

  StreamItem settle(StreamItem item) {
    if (!item.is_chunk()) {
      phase_ = Phase::Done;
      pipeline_.reset();
    }
    return item;
  }

  SharedState state_;
  http::Headers headers_;
  std::string body_;
  std::string_view route_;
  proxy::pipeline::PipelineContext ctx_;
  runtime::ByteStreamPtr pipeline_;
  Phase phase_ = Phase::Bootstrap;
};

http::Response streamed_response(runtime::ByteStreamPtr body) {
  http::Response r;
  r.status = 200;
  r.headers.reserve(5);  // with the cache header of a hit
  r.headers.add("content-type", "text/event-stream");
  r.headers.add("cache-control", "no-cache");
  r.headers.add("connection", "keep-alive");
  r.headers.add("x-accel-buffering", "no");
  r.stream = std::move(body);
  return r;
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
  for (std::string_view name : {"authorization", "anthropic-version", "anthropic-beta", "x-api-key"}) {
    auto v = client_headers.first(name);
    if (v && util::is_visible_ascii_or_tab(*v)) request.headers.push_back({std::string(name), std::string(*v)});
  }
}

boost::asio::awaitable<util::Result<upstream::Response, FailureClass>> send_with_fallback(
    const AppState& state, std::string_view base_url, std::string_view route, std::string body,
    const http::Headers& client_headers) {
  // The body is copied only when a retry may need it.
  std::string first_body = state.fallback_url ? body : std::move(body);
  auto first = co_await state.http_client.send(post_to(base_url, route, std::move(first_body), client_headers));
  if (first) {
    if (!retried_status(first->status)) co_return std::move(*first);
    (void)co_await upstream::read_all(*first->body);  // drained so the connection can be reused
    if (!state.fallback_url) co_return util::Err{FailureClass::Upstream};
  } else if (!state.fallback_url) {
    co_return util::Err{failure_of(first.error())};
  }
  auto retry = co_await state.http_client.send(post_to(*state.fallback_url, route, std::move(body), client_headers));
  if (!retry) co_return util::Err{failure_of(retry.error())};
  co_return std::move(*retry);
}

boost::asio::awaitable<http::Response> forward_to_upstream(ForwardRequest request, SharedState state,
                                                           const http::Headers& headers) {
  if (request.stream) {
    auto guard = std::make_unique<MeteredStream>(request.start, state->metrics, request.provider, request.route, "miss", true);
    proxy::pipeline::PipelineContext ctx{std::move(request.cache_key), std::move(request.model), state->metrics,
                                         std::move(request.redaction_map), request.anthropic};
    auto body = std::make_unique<UpstreamStream>(state, headers, std::move(request.body), request.route, std::move(ctx));
    co_return streamed_response(metered_stream(std::move(body), std::move(guard)));
  }

  const std::string& base = get_upstream_url(*state, request.model);
  util::Instant upstream_start = util::MonoClock::now();
  auto result = co_await send_with_fallback(*state, base, request.route, std::move(request.body), headers);
  if (!result) {
    state->metrics.record_error(request.provider, failure_class_text(result.error()));
    if (result.error() == FailureClass::Timeout) {
      co_return problem_response(504, "Gateway Timeout", "Upstream provider did not respond in time");
    }
    co_return problem_response(502, "Upstream Error", "Upstream network failure");
  }
  upstream::Response& resp = *result;
  state->metrics.record_upstream(request.provider, resp.status, since(upstream_start));
  auto body = co_await upstream::read_all(*resp.body);
  if (resp.status >= 200 && resp.status <= 299) {
    state->metrics.record_request(request.provider, request.route, false, "miss", since(request.start));
  } else {
    state->metrics.record_error(request.provider, "upstream");
  }
  co_return http::Response::with_body(resp.status, "application/octet-stream", body ? std::move(*body) : std::string());
}

http::Response cached_sse_response(runtime::ByteStreamPtr body) {
  http::Response r = streamed_response(std::move(body));
  r.headers.add("x-quorvanel-cache", "HIT");
  return r;
}

}  // namespace router::handlers
