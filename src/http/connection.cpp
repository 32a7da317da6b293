#include "http/connection.hpp"

#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace http::detail {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kReadBytes = 16 * 1024;  // a typical request in one read
constexpr std::string_view kProcessing = "HTTP/1.1 102 Processing\r\n\r\n";

void client_left(Connection& c) {
  if (c.gone) return;
  c.gone = true;
  c.client_gone.emit(asio::cancellation_type::terminal);
}

// Once the client has shut its sending side its socket stays readable; only a reset
// tells that the client has gone.
void watch_for_reset(const ConnectionPtr& c) {
  c->socket.async_wait(tcp::socket::wait_error, [c](error_code ec) {
    if (ec || !c->watching) return;
    client_left(*c);
  });
}

// A client that closed its socket answers data with a reset; one that only shut its
// sending side reads it. HTTP/1.1 clients must accept an interim answer, and a
// streamed body's format an idle probe between two of its items.
void probe(Connection& c, std::string_view bytes) {
  error_code ec;
  c.socket.non_blocking(true, ec);  // never wait here: the probe is a guess
  if (ec) return;
  std::size_t n = c.socket.send(asio::buffer(bytes), 0, ec);
  if (ec == asio::error::would_block) return;
  // A part of it would garble the answer around it.
  if (ec || n != bytes.size()) client_left(c);
}

void on_peer_eof(const ConnectionPtr& c) {
  if (!c->answer_started) {
    if (c->version >= 11) {
      c->probed = true;
      probe(*c, kProcessing);
    }
  } else if (c->probe_now) {
    c->probed = true;
    probe(*c, c->idle_probe);
  }
  if (!c->gone) watch_for_reset(c);
}

void on_read(const ConnectionPtr& c, std::unique_ptr<ReadWaiter> w, error_code ec, std::size_t n) {
  Connection& conn = *c;
  conn.reading = false;
  conn.waiter = nullptr;
  conn.buffer.commit(n);
  if (ec && !conn.read_error) conn.read_error = ec;
  if (w->resume) {
    ReadWaiter::Resume resume(std::move(*w->resume));
    w->resume.reset();
    conn.spare = std::move(w);
    std::move(resume)();
    return;
  }
  conn.spare = std::move(w);
  if (!conn.watching || ec == asio::error::operation_aborted) return;
  if (!ec) return;  // bytes of a pipelined request: not a close
  if (ec == asio::error::eof) {
    conn.peer_eof = true;
    on_peer_eof(c);
    return;
  }
  client_left(conn);
}

void start_read(const ConnectionPtr& c) {
  Connection& conn = *c;
  if (conn.reading || conn.read_error) return;
  std::unique_ptr<ReadWaiter> w = conn.spare ? std::move(conn.spare) : std::make_unique<ReadWaiter>();
  auto space = conn.buffer.prepare(kReadBytes);
  conn.waiter = w.get();
  conn.reading = true;
  conn.socket.async_read_some(space, [c, w = std::move(w)](error_code ec, std::size_t n) mutable {
    on_read(c, std::move(w), ec, n);
  });
}

}  // namespace

asio::awaitable<error_code> read_more(const ConnectionPtr& c) {
  if (c->read_error) co_return c->read_error;
  start_read(c);
  if (c->reading) {
    // A plain pointer: GCC 12 destroys the initiation's copy inside the coroutine
    // frame twice, which a shared_ptr would pay for with its count.
    Connection* conn = c.get();
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [conn](ReadWaiter::Resume handler) { conn->waiter->resume.emplace(std::move(handler)); }, asio::use_awaitable);
  }
  if (c->read_error == asio::error::eof) c->peer_eof = true;
  co_return c->read_error;
}

void start_watch(const ConnectionPtr& c) {
  c->watching = true;
  c->answer_started = false;
  c->probed = false;
  if (c->peer_eof) {
    on_peer_eof(c);
    return;
  }
  // Bytes already waiting belong to the next request; what follows them is not ours
  // to read yet.
  if (c->buffer.size() == 0) start_read(c);
}

void wait_for_item(const ConnectionPtr& c, bool at_boundary) {
  c->probe_now = at_boundary && !c->idle_probe.empty();
  // The end of the client's stream came while no probe could go out (in the middle of
  // a write, or of an item): without one, a client that left is only seen at the next
  // write, which a silent upstream may never make.
  if (c->probe_now && c->peer_eof && !c->probed && !c->gone) {
    c->probed = true;
    probe(*c, c->idle_probe);
  }
}

asio::awaitable<error_code> write_all(const ConnectionPtr& c, std::span<const asio::const_buffer> buffers) {
  Connection& conn = *c;
  auto progress = [&conn](const error_code& ec, std::size_t) -> std::size_t {
    if (ec) return 0;
    conn.expire_in(conn.limits.write_stall);
    return asio::detail::default_max_transfer_size;
  };
  auto [ec, n] = co_await asio::async_write(conn.socket, buffers, progress, asio::as_tuple(asio::use_awaitable));
  conn.no_deadline();
  co_return ec;
}

asio::awaitable<error_code> write_all(const ConnectionPtr& c, asio::const_buffer buffer) {
  co_return co_await write_all(c, std::span<const asio::const_buffer>(&buffer, 1));
}

void expire_if_due(const ConnectionPtr& c) {
  if (!c->due(Clock::now())) return;
  error_code ignored;
  c->socket.cancel(ignored);
}

void abort_connection(const ConnectionPtr& c) {
  client_left(*c);
  close_socket(c->socket);
}

void close_socket(tcp::socket& s) noexcept {
  error_code ignored;
  s.shutdown(tcp::socket::shutdown_both, ignored);
  s.close(ignored);
}

}  // namespace http::detail
