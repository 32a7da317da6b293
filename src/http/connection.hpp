#pragma once
// One client connection as the server serves it: the socket and its read buffer, the
// deadline the server's ticker enforces, and the watch that tells a client that left
// from one that only stopped sending.
//
// All of it is used on the connection's executor, except the deadline, which the
// ticker reads from its own.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/deadlines.hpp"

namespace http::detail {

using Clock = std::chrono::steady_clock;

// The read in flight; owned by that read's handler, so that a waiting task dies with
// the read if the context is torn down.
struct ReadWaiter {
  using Resume = boost::asio::async_result<boost::asio::use_awaitable_t<>, void()>::handler_type;
  std::optional<Resume> resume;  // the task waiting for the read
};

struct Connection {
  Connection(boost::asio::ip::tcp::socket s, const Deadlines& d) : socket(std::move(s)), limits(d) {}

  boost::asio::ip::tcp::socket socket;
  boost::beast::flat_buffer buffer;
  const Deadlines limits;

  // Steady-clock ticks after which the ticker cancels the connection's I/O; 0: none.
  std::atomic<Clock::rep> deadline{0};

  bool idle = false;  // waiting for the head of a request

  // The request being answered, for the watch.
  unsigned version = 11;
  bool watching = false;        // from the request read to the answer sent
  bool answer_started = false;  // bytes of the final answer may have gone out
  bool peer_eof = false;        // the client shut its sending side
  bool gone = false;            // the client left; the task was cancelled
  // The streamed answer's idle probe, framed (empty: none), and whether the answer
  // waits for its next item at a boundary, where the probe may go out.
  std::string idle_probe;
  bool probe_now = false;
  bool probed = false;  // a probe went out since the request was read

  // One read at a time: the watch while a request is answered, which the next read
  // then takes over, so that watching costs no system call of its own.
  bool reading = false;
  boost::system::error_code read_error;  // the first read failure; every read after it fails alike
  ReadWaiter* waiter = nullptr;          // the read in flight's, while there is one
  std::unique_ptr<ReadWaiter> spare;

  // Bound to the connection's task: emitted when the client leaves, it cancels what
  // the task waits on (the handler's upstream call among them).
  boost::asio::cancellation_signal client_gone;

  void expire_in(std::chrono::milliseconds d) noexcept { expire_at(Clock::now() + d); }
  void expire_at(Clock::time_point t) noexcept {
    deadline.store(t.time_since_epoch().count(), std::memory_order_relaxed);
  }
  void no_deadline() noexcept { deadline.store(0, std::memory_order_relaxed); }
  bool due(Clock::time_point now) const noexcept {
    Clock::rep d = deadline.load(std::memory_order_relaxed);
    return d != 0 && d <= now.time_since_epoch().count();
  }
};

using ConnectionPtr = std::shared_ptr<Connection>;

// Waits for more bytes in the buffer; the read's error otherwise (eof included).
boost::asio::awaitable<boost::system::error_code> read_more(const ConnectionPtr& c);

// The request is read: until the answer is sent, a client that leaves cancels the
// connection's task. A client that only shut its sending side is probed, when the
// answer has not started, with an interim "102 Processing", and while a streamed
// answer waits at a boundary with the stream's idle probe: it is gone only if that
// draws a reset.
void start_watch(const ConnectionPtr& c);

// A streamed answer is about to wait for its next item; the watch may probe through
// the body meanwhile when the stream is at a boundary.
void wait_for_item(const ConnectionPtr& c, bool at_boundary);

// Writes everything; the write-stall limit restarts with every byte that moves.
boost::asio::awaitable<boost::system::error_code> write_all(const ConnectionPtr& c,
                                                            std::span<const boost::asio::const_buffer> buffers);
boost::asio::awaitable<boost::system::error_code> write_all(const ConnectionPtr& c, boost::asio::const_buffer buffer);

// On the connection's executor: cancels its I/O once its deadline has passed.
void expire_if_due(const ConnectionPtr& c);
// On the connection's executor: cancels the task and closes the socket.
void abort_connection(const ConnectionPtr& c);

void close_socket(boost::asio::ip::tcp::socket& s) noexcept;

}  // namespace http::detail
