#pragma once
// One connection of the direct road: its socket, TLS over it or not, the buffer its
// answers are read into and the one its request heads are written into. A call owns
// it while it runs, else the pool while it is idle; never two at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "util/result.hpp"

namespace upstream::detail {

class Connection {
 public:
  using Clock = std::chrono::steady_clock;
  // A first read takes a typical answer head, or a few events of a stream, at once.
  static constexpr std::size_t kReadSize = 16 * 1024;

  Connection(boost::asio::ip::tcp::socket socket, std::string origin)
      : origin_(std::move(origin)), socket_(std::move(socket)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& origin() const noexcept { return origin_; }
  boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }

  // Puts TLS over the socket, for `host`: SNI for a name, the certificate checked
  // against the name or address, HTTP/1.1 offered by ALPN.
  util::Status<std::string> start_tls(boost::asio::ssl::context& ctx, const std::string& host, bool ip_literal);
  // Why the peer's certificate was refused; empty when it was not.
  std::string certificate_error();

  template <class Token>
  auto async_handshake(Token&& token) {
    return tls_->async_handshake(boost::asio::ssl::stream_base::client, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tls_) {
            tls_->async_read_some(b, std::move(handler));
          } else {
            socket_.async_read_some(b, std::move(handler));
          }
        },
        token, buffers);
  }
  template <class Buffers, class Token>
  auto async_write(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tls_) {
            boost::asio::async_write(*tls_, b, std::move(handler));
          } else {
            boost::asio::async_write(socket_, b, std::move(handler));
          }
        },
        token, buffers);
  }
  bool tls() const noexcept { return tls_.has_value(); }

  // Ends the operation in flight with operation_aborted.
  void cancel() noexcept;
  void close() noexcept;

  // Bytes read and not yet taken.
  std::string_view unread() const noexcept { return {buf_.get() + begin_, end_ - begin_}; }
  void consume(std::size_t n) noexcept;
  // Room after the unread bytes, made when there is none.
  boost::asio::mutable_buffer space();
  void commit(std::size_t n) noexcept { end_ += n; }

  // Where a request head is written; kept from one request to the next.
  std::string& head_out() noexcept { return head_out_; }
  // Room for the byte the pool peeks at while the connection is idle.
  boost::asio::mutable_buffer peek_buffer() noexcept { return {&peek_, 1}; }

  // The pool's: counts the times the connection left the idle list, so that the
  // watch of an earlier idle time knows it is over.
  std::uint64_t idle_generation = 0;
  Clock::time_point idle_since{};

 private:
  std::string origin_;
  boost::asio::ip::tcp::socket socket_;
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls_;  // over socket_
  std::unique_ptr<char[]> buf_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::string head_out_;
  char peek_ = 0;
};

}  // namespace upstream::detail
