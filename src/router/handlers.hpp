#pragma once
// Route handlers: each adapts HTTP to one domain operation.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "router/app_state.hpp"

namespace router::handlers {

using SharedState = std::shared_ptr<const AppState>;

http::Response handle_health();

}  // namespace router::handlers
