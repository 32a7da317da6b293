#pragma once
// The two API routes: "/v1/chat/completions" (OpenAI style) and "/v1/messages"
// (Anthropic style), with the middleware and the cache keys they share.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "guardrail/redaction_map.hpp"
#include "http/message.hpp"
#include "models/anthropic.hpp"
#include "models/openai.hpp"
#include "router/app_state.hpp"

namespace router::handlers {

using SharedState = std::shared_ptr<const AppState>;

template <class Request>
struct Middleware {
  Request upstream_request;  // redacted; on a miss its repeated blocks go before it is sent
  std::string cache_key;     // built from the redacted request; empty when the request gets no key
  std::shared_ptr<guardrail::redaction_map::RedactionMap> redaction_map;  // null with redaction off
  std::int64_t grown = 0;  // how many bytes longer upstream_request's JSON text is than the request's,
                           // block removal included once it has run
};

// Redaction, then the cache key; the removal of repeated blocks follows on a miss.
// `query`: the client's query string with its "?", or empty.
Middleware<models::openai::ChatCompletionRequest> apply_openai_middleware(
    const AppState& state, models::openai::ChatCompletionRequest request, const scope::Scope& scope,
    std::string_view query);
Middleware<models::anthropic::MessagesRequest> apply_anthropic_middleware(
    const AppState& state, models::anthropic::MessagesRequest request, const scope::Scope& scope,
    std::string_view query);

// Empty when caching is off or the request does not stream. `query`: the client's
// query string with its "?", or empty.
std::string openai_cache_key(const AppState& state, const scope::Scope& scope,
                             const models::openai::ChatCompletionRequest& key_request, std::string_view query = {});
std::string anthropic_cache_key(const AppState& state, const scope::Scope& scope,
                                const models::anthropic::MessagesRequest& key_request, std::string_view query = {});

boost::asio::awaitable<http::Response> handle_chat_completions(SharedState state, http::Request request);
boost::asio::awaitable<http::Response> handle_messages(SharedState state, http::Request request);

}  // namespace router::handlers
