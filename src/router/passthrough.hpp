#pragma once
// The proxy router's fallback: requests under "/v1/" go to the main upstream one for
// one, and its answer comes back as it arrives; everything else is answered 404.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "router/app_state.hpp"
#include "upstream/client.hpp"

namespace router::handlers {

inline constexpr std::size_t kPassthroughBodyLimit = 10 * 1024 * 1024;

// Every upstream header but content-length, content-type and the hop-by-hop ones, then
// the upstream's first content-type.
void copy_response_headers(const std::vector<upstream::Header>& from, http::Headers& to);

boost::asio::awaitable<http::Response> handle_passthrough(std::shared_ptr<const AppState> state, http::Request request);

}  // namespace router::handlers
