/*
 * Runs both API routes through one template that differs only by a Route traits type. handle
 * parses the request, reorders it (chat only), resolves the scope and runs the middleware, which
 * redacts and then builds the cache key. With a stored entry it replays the cached events.
 * Otherwise it compresses, serializes and forwards the request upstream. The middleware template
 * takes the route's redaction function, which writes its byte growth into Middleware::grown, and
 * the body-size metric subtracts that growth. The exported functions are thin wrappers that fix
 * the provider label.
 */
#include "router/api_handlers.hpp"

#include "cache/semantic.hpp"
#include "compressor/repeats.hpp"
#include "guardrail/redactor.hpp"
#include "logging/log.hpp"
#include "optimizer/cache_matrix.hpp"
#include "proxy/replay.hpp"
#include "router/forward.hpp"
#include "router/metered_stream.hpp"
#include "router/problem.hpp"
#include "util/scope_key.hpp"

namespace router::handlers {

namespace {

constexpr std::string_view kTarget = "palvo_proxy::router::handlers";

// What differs between the two routes.
struct ChatRoute {
  using Request = models::openai::ChatCompletionRequest;
  // kProvider is the label on this route's metrics and the provider fed into its cache key;
  // kAnthropic picks the event format for replay and forwarding.
  static constexpr std::string_view kProvider = "openai";
  static constexpr std::string_view kRoute = "/v1/chat/completions";
  static constexpr bool kAnthropic = false;
  // Runs before the middleware, so redaction, the cache key and the upstream body all see the
  // reordered request.
  static void reorder(Request& r) { optimizer::enforce_cache_matrix(r); }
  static std::int64_t compress(Request& r) { return compressor::compress_chat_request(r); }
  static auto middleware(const AppState& s, Request r, const scope::Scope& sc, std::string_view q) {
    return apply_openai_middleware(s, std::move(r), sc, q);
  }
};

struct MessagesRoute {
  using Request = models::anthropic::MessagesRequest;
  static constexpr std::string_view kProvider = "anthropic";
  static constexpr std::string_view kRoute = "/v1/messages";
  static constexpr bool kAnthropic = true;
  // Messages requests are left in the order they came.
  static void reorder(Request&) {}
  static std::int64_t compress(Request& r) { return compressor::compress_messages_request(r); }
  static auto middleware(const AppState& s, Request r, const scope::Scope& sc, std::string_view q) {
    return apply_anthropic_middleware(s, std::move(r), sc, q);
  }
};

// "?beta=true" of "/v1/messages?beta=true": kept on the upstream URL.
std::string query_of(std::string_view target) {
  const auto q = target.find('?');
  // The '?' is kept, so the result can be appended straight to the route path; a target without
  // one gives an empty string.
  return q == std::string_view::npos ? std::string() : std::string(target.substr(q));
}

template <class Route>
boost::asio::awaitable<http::Response> handle(SharedState state, http::Request request) {
  util::Instant start = util::MonoClock::now();
  auto parsed = Route::Request::deserialize(std::move(request.json));
  // A body that does not deserialize is counted under errors_total with the "parse" label and
  // answered with a 400 problem that carries the parser's message.
  if (!parsed) {
    state->metrics.errors_total().with_label_values({Route::kProvider, "parse"}).inc();
    co_return problem_response(400, "Invalid Request", "invalid json: " + parsed.error());
  }
  typename Route::Request req = std::move(*parsed);
  Route::reorder(req);

  // The scope's tenant and session become part of the cache key, so equal requests from different
  // scopes get different keys.
  scope::Scope scope = state->scope_resolver.from_request(request.headers, request.peer_ip);
  std::string query = query_of(request.target);
  auto mw = Route::middleware(*state, std::move(req), scope, query);
  // An empty key skips both the lookup and the miss count.
  std::string key = std::move(mw.cache_key);
  // The size observed is that of the request as it came (reordered): the text sent
  // upstream less what redaction and block removal changed in it.
  auto observe_body_size = [&](std::size_t upstream_bytes) {
    // Example: 1200 bytes sent upstream with grown at 40 observes 1160; compression can make grown
    // smaller or negative.
    const auto body_bytes = static_cast<std::int64_t>(upstream_bytes) - mw.grown;
    state->metrics.request_body_bytes().with_label_values({Route::kProvider}).observe(static_cast<double>(body_bytes));
  };

  if (!key.empty()) {
    auto found = state->store.get(key);
    // A failed lookup and a lookup that finds no entry both take the miss path below.
    if (found && found->has_value()) {
      observe_body_size(mw.upstream_request.written_size());
      cache::entry::Entry& entry = **found;
      logging::info(kTarget, "cache hit", {{"key", key}, {"format", Route::kProvider}});
      state->metrics.record_cache_hit(Route::kProvider, entry.raw_sse.size());
      // The stored events are handed over with this request's redaction map, so placeholders in
      // them are restored with this request's secrets.
      auto replay = proxy::replay::create_cached_replay_stream(std::move(entry.raw_sse), mw.redaction_map,
                                                              state->cache_hit_delay, Route::kAnthropic, state->metrics);
      // The guard records this request as a "hit" once the replayed stream yields its end or an
      // error.
      auto guard = std::make_unique<MeteredStream>(start, state->metrics, Route::kProvider, Route::kRoute, "hit", true);
      co_return cached_sse_response(metered_stream(std::move(replay), std::move(guard)));
    }
    logging::info(kTarget, "cache miss", {{"key", key}, {"format", Route::kProvider}});
    // Misses are counted only for keyed requests; a request with no key takes no part in the cache
    // figures.
    state->metrics.cache_misses_total().with_label_values({Route::kProvider}).inc();
  }

  // Only what goes upstream loses its repeated blocks: a hit has no use for that work,
  // and its size observed is the same either way.
  if (state->enable_compression) mw.grown += Route::compress(mw.upstream_request);
  // Serialized after compression, so the body and its observed size reflect the blocks that were
  // removed.
  std::string body = mw.upstream_request.serialize();
  observe_body_size(body.size());
  // Brace initialization follows ForwardRequest's field order: body, cache_key, model, start,
  // route, provider, redaction_map, stream, anthropic, query.
  ForwardRequest fwd{std::move(body),
                     std::move(key),
                     mw.upstream_request.model,
                     start,
                     Route::kRoute,
                     Route::kProvider,
                     std::move(mw.redaction_map),
                     mw.upstream_request.stream,
                     Route::kAnthropic,
                     std::move(query)};
  co_return co_await forward_to_upstream(std::move(fwd), state, request.headers);
}

// Whether the request gets a cache key.
template <class Request>
bool keyed(const AppState& state, const Request& request) {
  // Only streamed requests are keyed, so a buffered answer is never looked up or stored.
  return state.enable_cache && request.stream;
}

template <class Request>
std::string cache_key(const AppState& state, const scope::Scope& scope, const Request& key_request,
                      std::string_view provider, std::string_view query) {
  if (!keyed(state, key_request)) return {};
  // What goes into the material depends on the configured strategy and window size.
  std::string material = key_request.extract_cache_key_material(state.cache_key_strategy, state.cache_window_size);
  // The query string travels upstream too, so answers to requests that differ in it
  // are kept apart; without one the key is what it always was. The byte 0xFE cannot
  // stand in the UTF-8 material before it.
  if (!query.empty()) {
    // Example: with the query "?beta=true" the material becomes the original material, then the
    // byte 0xFE, then "?beta=true".
    material.push_back('\xFE');
    material.append(query);
  }
  // The scope, the model and the provider are passed along with the material, so requests that
  // differ only in one of these are kept apart.
  return cache::semantic::generate_cache_key(util::scope_key(scope.tenant, scope.session), key_request.model, provider,
                                            material);
}

template <class Request, class Redact>
Middleware<Request> middleware(const AppState& state, Request request, const scope::Scope& scope,
                               std::string_view query, std::string_view provider, Redact redact) {
  Middleware<Request> out;
  // With redaction off, redaction_map stays null and grown stays 0, so replay and forwarding only
  // rebuild frames.
  if (state.enable_redaction) {
    auto redacted = redact(std::move(request), &out.grown);
    request = std::move(redacted.request);
    out.redaction_map = std::move(redacted.map);
  }
  // The key is computed before the request is moved into upstream_request, because cache_key reads
  // it.
  out.cache_key = cache_key(state, scope, request, provider, query);
  out.upstream_request = std::move(request);
  return out;
}

}  // namespace

Middleware<models::openai::ChatCompletionRequest> apply_openai_middleware(
    const AppState& state, models::openai::ChatCompletionRequest request, const scope::Scope& scope,
    std::string_view query) {
  return middleware(state, std::move(request), scope, query, "openai", guardrail::redactor::redact_chat_request);
}

Middleware<models::anthropic::MessagesRequest> apply_anthropic_middleware(
    const AppState& state, models::anthropic::MessagesRequest request, const scope::Scope& scope,
    std::string_view query) {
  return middleware(state, std::move(request), scope, query, "anthropic",
                    guardrail::redactor::redact_messages_request);
}

// The same computation the middleware uses, exposed so a key can be built without running
// redaction.
std::string openai_cache_key(const AppState& state, const scope::Scope& scope,
                             const models::openai::ChatCompletionRequest& key_request, std::string_view query) {
  return cache_key(state, scope, key_request, "openai", query);
}

std::string anthropic_cache_key(const AppState& state, const scope::Scope& scope,
                                const models::anthropic::MessagesRequest& key_request, std::string_view query) {
  return cache_key(state, scope, key_request, "anthropic", query);
}

boost::asio::awaitable<http::Response> handle_chat_completions(SharedState state, http::Request request) {
  return handle<ChatRoute>(std::move(state), std::move(request));
}

boost::asio::awaitable<http::Response> handle_messages(SharedState state, http::Request request) {
  return handle<MessagesRoute>(std::move(state), std::move(request));
}

}  // namespace router::handlers
