#pragma once
// The requests of one connection, one after another: head, checks, body, handler,
// answer.

#include <atomic>

#include <boost/asio/awaitable.hpp>

#include "http/connection.hpp"
#include "http/route_table.hpp"

namespace http::detail {

enum class Ending : unsigned char {
  Close,
  Linger,  // a request body was left unread: drain it a while before closing
};

boost::asio::awaitable<Ending> serve_requests(const ConnectionPtr& c, const RouteTable& routes,
                                              const std::atomic<bool>& draining);

// Closes without destroying an answer the client has not read yet.
boost::asio::awaitable<void> lingering_close(const ConnectionPtr& c);

}  // namespace http::detail
