#pragma once
// The HTTP/1.1 server: one coroutine per connection on its own strand, a fresh parser
// per request, the route table's body rules, streamed bodies sent in chunks, and a
// graceful drain when asked to stop.

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/route_table.hpp"
#include "util/result.hpp"

namespace http {

// Binds a listener with address reuse, so a restart can bind while connections of an
// earlier run linger.
util::Result<boost::asio::ip::tcp::acceptor, boost::system::error_code> bind_listener(
    boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint);

class Server {
 public:
  Server(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const RouteTable> routes);
  ~Server();
  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;

  boost::asio::ip::tcp::endpoint local_endpoint() const;

  // Accepts until `stop` completes; then stops accepting, closes idle connections,
  // lets busy ones finish their current request, and returns when none is left.
  boost::asio::awaitable<void> serve(std::function<boost::asio::awaitable<void>()> stop);

  struct State;  // shared with the connection coroutines

 private:
  std::shared_ptr<State> state_;
};

}  // namespace http
