/*
 * Terminates TLS for tests. The constructor loads the certificate and key, binds an acceptor on a
 * loopback port the system chooses, and runs one io_context thread. Each accepted connection
 * becomes a Session holding the TLS stream and a plain socket. After the server handshake, the
 * plain socket connects to the backend port and two pump coroutines copy bytes in each direction.
 * Both pumps share the Session, and whichever ends first closes both sockets, which makes the
 * other pump's pending operation fail so that it ends too.
 */
#include "support/tls_front.hpp"

#include <array>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace testing_support {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Session {
  // plain takes the TLS stream's executor, so both sides of a session run on the same io_context.
  Session(tcp::socket s, ssl::context& ctx) : tls(std::move(s), ctx), plain(tls.get_executor()) {}
  ssl::stream<tcp::socket> tls;
  tcp::socket plain;

  void close() {
    boost::system::error_code ignored;
    tls.lowest_layer().close(ignored);
    plain.close(ignored);
  }
};

template <class From, class To>
asio::awaitable<void> pump(std::shared_ptr<Session> s, From& from, To& to) {
  std::array<char, 16 * 1024> buf;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
    // Bytes that arrive together with an error are still forwarded before the loop stops, so a
    // last read that also reports end of stream loses nothing.
    if (n > 0) {
      auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTuple);
      if (wec) break;
    }
    if (ec) break;
  }
  s->close();
}

}  // namespace

TlsFront::TlsFront(const Identity& identity, unsigned short backend_port)
    : tls_(ssl::context::tls_server),
      acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      backend_port_(backend_port) {
  tls_.use_certificate_chain(asio::buffer(identity.cert_pem));
  tls_.use_private_key(asio::buffer(identity.key_pem), ssl::context::pem);
  port_ = acceptor_.local_endpoint().port();
  accept_loop();
  thread_ = std::thread([this] { io_.run(); });
}

TlsFront::~TlsFront() {
  io_.stop();
  thread_.join();
}

void TlsFront::accept_loop() {
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
          if (ec) co_return;
          // Disabling Nagle keeps small relayed writes from being held back, so the backend's
          // scripted timing reaches the client.
          socket.set_option(tcp::no_delay(true), ec);
          auto s = std::make_shared<Session>(std::move(socket), tls_);
          asio::co_spawn(
              io_,
              [this, s]() -> asio::awaitable<void> {
                // A client that refuses the certificate ends the handshake here.
                if (auto [hec] = co_await s->tls.async_handshake(ssl::stream_base::server, kTuple); hec) {
                  s->close();
                  co_return;
                }
                const tcp::endpoint backend(asio::ip::make_address("127.0.0.1"), backend_port_);
                if (auto [cec] = co_await s->plain.async_connect(backend, kTuple); cec) {
                  s->close();
                  co_return;
                }
                boost::system::error_code ignored;
                s->plain.set_option(tcp::no_delay(true), ignored);
                asio::co_spawn(io_, pump(s, s->plain, s->tls), asio::detached);
                co_await pump(s, s->tls, s->plain);
              },
              asio::detached);
        }
      },
      asio::detached);
}

}  // namespace testing_support
