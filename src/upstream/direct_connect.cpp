#include "upstream/direct_connect.hpp"

#include "platform/socket_options.hpp"
#include "upstream/direct_conn.hpp"

// GCC 12 takes a coroutine frame's own operator delete for a mismatched one once it
// inlines a coroutine into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace upstream::detail {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// Not inherited by child processes, without delay for small writes, probed when idle.
tcp::socket open_socket(asio::io_context& io, const tcp::endpoint& ep, error_code& ec) {
  tcp::socket s(io);
  const auto opened = platform::open_socket(ep.protocol().family(), ep.protocol().type(), ep.protocol().protocol());
  if (!opened) {
    ec = asio::error::no_descriptors;
    return s;
  }
  s.assign(ep.protocol(), *opened, ec);
  if (ec) {
    platform::close_socket(*opened);
    return s;
  }
  // A failure costs only the option: the connection works without it.
  (void)platform::set_tcp_nodelay(*opened);
  (void)platform::set_tcp_keepalive(*opened, {});
  return s;
}

}  // namespace

asio::awaitable<error_code> connect_first(asio::io_context& io, DirectPool::Token on,
                                          std::span<const tcp::endpoint> endpoints, std::string origin, std::shared_ptr<Connection>& slot,
                                          std::function<bool()> stopped) {
  error_code last = asio::error::host_not_found;
  for (const tcp::endpoint& ep : endpoints) {
    tcp::socket s = open_socket(io, ep, last);
    if (last) continue;
    slot = std::make_shared<Connection>(std::move(s), origin);
    auto [ec] = co_await slot->socket().async_connect(ep, on);
    if (!ec) co_return ec;
    last = ec;
    slot.reset();
    if (stopped()) break;
  }
  co_return last;
}

}  // namespace upstream::detail
