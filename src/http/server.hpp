#pragma once
// The HTTP/1.1 server: one coroutine per connection, a fresh parser per request, the
// route table's body rules, streamed bodies sent in chunks, deadlines on the client
// side, and a drain with a bounded grace when asked to stop.

#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/deadlines.hpp"
#include "http/route_table.hpp"
#include "util/result.hpp"

namespace http {

// Binds a listener with address reuse, so a restart can bind while connections of an
// earlier run linger.
util::Result<boost::asio::ip::tcp::acceptor, boost::system::error_code> bind_listener(
    boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint);

// Where a new connection runs. The executor must run its work one handler at a time
// (a strand, or an io_context run by one thread).
using ConnectionPlacement = std::function<boost::asio::any_io_executor()>;

class Server {
 public:
  // Without a placement, every connection gets a strand of the acceptor's context.
  Server(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const RouteTable> routes,
         ConnectionPlacement placement = {}, Deadlines deadlines = {});
  ~Server();
  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;

  boost::asio::ip::tcp::endpoint local_endpoint() const;

  // Connections accepted and not yet closed.
  std::size_t open_connections() const;

  // Accepts until `stop` completes; then stops accepting, closes idle connections,
  // lets busy ones finish their current request for up to the shutdown grace, closes
  // what is left, and returns. Run it on one thread or a strand: the accept loop and
  // `stop` cancel each other.
  boost::asio::awaitable<void> serve(std::function<boost::asio::awaitable<void>()> stop);

  struct State;  // shared with the connection coroutines

 private:
  std::shared_ptr<State> state_;
};

}  // namespace http
