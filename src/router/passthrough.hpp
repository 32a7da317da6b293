#pragma once
// The proxy router's fallback: requests under "/v1/" go to the main upstream one for
// one; everything else is answered 404.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "router/app_state.hpp"
#include "upstream/client.hpp"

namespace router::handlers {

inline constexpr std::size_t kPassthroughBodyLimit = 10 * 1024 * 1024;

// The target as path and query: an absolute-form target loses its scheme and authority.
std::string_view origin_form(std::string_view target);

// True when the path, with "." and ".." segments resolved (also written as %2e), still
// lies under "/v1/".
bool stays_under_v1(std::string_view path);

// Every upstream header but content-length, content-type and the hop-by-hop ones, then
// the upstream's first content-type.
void copy_response_headers(const std::vector<upstream::Header>& from, http::Headers& to);

boost::asio::awaitable<http::Response> handle_passthrough(std::shared_ptr<const AppState> state, http::Request request);

}  // namespace router::handlers
