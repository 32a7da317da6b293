#pragma once
// A TLS endpoint on 127.0.0.1 (port chosen by the system) in front of a plain
// HTTP server on 127.0.0.1: each connection's bytes are relayed both ways as they
// come, so a FakeUpstream behind it keeps its scripted timing. Served by its own
// io_context thread.

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "support/test_pki.hpp"

namespace testing_support {

class TlsFront {
 public:
  TlsFront(const Identity& identity, unsigned short backend_port);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  unsigned short port() const { return port_; }

 private:
  void accept_loop();

  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  unsigned short backend_port_;
  std::thread thread_;
};

}  // namespace testing_support
