#include "upstream/direct_connect.hpp"

#include <future>
#include <optional>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "upstream/direct_conn.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A host may resolve to several addresses: the first that takes the connection
// serves, in the resolver's order.
TEST(ConnectFirst, TriesTheAddressesInOrderUntilOneTakesTheConnection) {
  asio::io_context io;
  tcp::acceptor open(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::endpoint closed;
  {
    tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed = a.local_endpoint();
  }
  auto connect = [&](std::vector<tcp::endpoint> eps) {
    std::shared_ptr<upstream::detail::Connection> slot;
    const upstream::detail::DirectPool::Token on =
        asio::bind_executor(asio::any_io_executor(io.get_executor()), asio::as_tuple(asio::deferred));
    auto f = asio::co_spawn(io, upstream::detail::connect_first(io, on, eps, "http://h:1", slot, [] { return false; }),
                            asio::use_future);
    io.run();
    io.restart();
    return std::pair{f.get(), slot};
  };
  auto [ec, conn] = connect({closed, open.local_endpoint()});
  EXPECT_FALSE(ec) << ec.message();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->socket().remote_endpoint(), open.local_endpoint());
  EXPECT_EQ(conn->origin(), "http://h:1");
  // Not inherited by a program the process starts, small writes sent at once, and a
  // silent peer found out by keep-alive probes.
  const int fd = conn->socket().native_handle();
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  EXPECT_NE(on, 0);
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
  EXPECT_NE(on, 0);
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &on, &len), 0);
  EXPECT_EQ(on, 60);

  auto [refused, none] = connect({closed, closed});
  EXPECT_EQ(refused, asio::error::connection_refused);
  EXPECT_FALSE(none);
}

}  // namespace
