/*
 * Serves scripted HTTP/1.1 answers on loopback. accept_loop hands each connection to serve. serve
 * parses requests with Beast, records each one through next_response and writes the answer with
 * respond. All of these coroutines run on the single io_context thread started by the constructor,
 * while test threads read the counters and recorded requests under mu_ and wait on cv_. respond's
 * result says whether the connection may take another request; when it is false, serve closes the
 * socket and counts a closed connection. While an answer is written, watch_peer watches for the
 * client leaving and cancels the connection's timer so pauses end early.
 */
#include "support/fake_upstream.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

namespace testing_support {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

// Awaited operations yield (error_code, result) instead of throwing, so every failure becomes a
// checked branch.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Body pieces are written in slices of at most this size, and body_written_ grows after each
// slice. A 150000-byte piece goes out as 65536, 65536 and 18928.
constexpr std::size_t kWriteSlice = 64 * 1024;

// ASCII case-insensitive equality; strings of different lengths are unequal without comparing
// characters.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Lower-case hex without leading zeros, used for chunk size lines. The do-while turns 0 into "0",
// and 300 becomes "12c".
std::string hex(std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[n % 16]);
    n /= 16;
  } while (n != 0);
  return out;
}

}  // namespace

// Returns the first matching header's value. A header sent with an empty value looks the same as
// an absent one.
std::string ReceivedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return {};
}

// Counts matching headers, so a header sent twice gives 2.
std::size_t ReceivedRequest::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }));
}

// Shared through shared_ptr by the serve coroutine and the watch_peer handler, so it lives until
// whichever finishes last.
struct FakeUpstream::Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)), wake(socket.get_executor()) {}
  tcp::socket socket;
  asio::steady_timer wake;  // sleeps between pieces; cancelled when the peer goes away
  // Set only by watch_peer; pause and respond read it to stop writing.
  bool peer_gone = false;
};

namespace {

// Notices the client closing (or resetting) while an answer is being written.
void watch_peer(const std::shared_ptr<FakeUpstream::Connection>& c);

}  // namespace

// Port 0 lets the system pick the port. accept_loop must queue its work before the thread starts,
// or io_.run() would find nothing to do and return at once.
FakeUpstream::FakeUpstream() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  handler_ = [](const ReceivedRequest&) { return FakeResponse{}; };
  accept_loop();
  thread_ = std::thread([this] { io_.run(); });
}

// Stopping makes run() return even while connections are still open, so the join does not block.
FakeUpstream::~FakeUpstream() {
  io_.stop();
  thread_.join();
}

std::string FakeUpstream::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeUpstream::set_handler(Handler h) {
  std::lock_guard lock(mu_);
  handler_ = std::move(h);
}

void FakeUpstream::push(FakeResponse r) {
  std::lock_guard lock(mu_);
  queued_.push_back(std::move(r));
}

std::vector<ReceivedRequest> FakeUpstream::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// wait_for returns the predicate's final value: true once n requests are recorded, false if the
// timeout passes first.
bool FakeUpstream::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

std::size_t FakeUpstream::connections_accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

std::size_t FakeUpstream::connections_closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool FakeUpstream::wait_for_closed(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return closed_ >= n; });
}

std::uint64_t FakeUpstream::body_bytes_written() const {
  std::lock_guard lock(mu_);
  return body_written_;
}

// The request is recorded and waiters are woken before an answer is chosen, so a waiting test sees
// it even if the handler blocks. The handler is copied and the lock released before calling it, so
// a handler may call push, set_handler or requests without deadlocking.
FakeResponse FakeUpstream::next_response(const ReceivedRequest& req) {
  std::unique_lock lock(mu_);
  requests_.push_back(req);
  cv_.notify_all();
  if (!queued_.empty()) {
    FakeResponse r = std::move(queued_.front());
    queued_.pop_front();
    return r;
  }
  Handler h = handler_;
  lock.unlock();
  return h(req);
}

// Wakes wait_for_closed.
void FakeUpstream::note_closed() {
  std::lock_guard lock(mu_);
  ++closed_;
  cv_.notify_all();
}

namespace {

// Waits until the socket is readable, then peeks one byte without consuming it. A wait error, or a
// failed peek such as end of file on an orderly close, marks the peer gone and cancels the timer.
// If the client sent data, such as a pipelined request, the watch ends quietly. operation_aborted
// comes from the cancel at the end of respond.
void watch_peer(const std::shared_ptr<FakeUpstream::Connection>& c) {
  c->socket.async_wait(tcp::socket::wait_read, [c](boost::system::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    char byte = 0;
    boost::system::error_code peek_ec;
    if (!ec) c->socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, peek_ec);
    if (ec || peek_ec) {
      c->peer_gone = true;
      c->wake.cancel();
    }
  });
}

// Sleeps unless the peer goes away first; false when it did.
asio::awaitable<bool> pause(FakeUpstream::Connection& c, std::chrono::milliseconds d) {
  // Returns at once if the peer already left. After the timer fires or is cancelled, the result
  // reflects peer_gone, so a cancel by watch_peer yields false.
  if (c.peer_gone) co_return false;
  c.wake.expires_after(d);
  co_await c.wake.async_wait(kTuple);
  co_return !c.peer_gone;
}

// The status line uses Beast's reason phrase. A Content-Length is added only when none is given,
// and it is also added for HEAD with the full body size. Chunked framing adds Transfer-Encoding
// except for HEAD. Until-close framing adds Connection: close and no length.
std::string head_text(const FakeResponse& r, bool head_only, std::size_t body_size) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " ";
  out += std::string(http::obsolete_reason(static_cast<http::status>(r.status)));
  out += "\r\n";
  bool has_length = false;
  for (const auto& [n, v] : r.headers) {
    has_length = has_length || iequals(n, "content-length");
    out += n + ": " + v + "\r\n";
  }
  if (r.framing == FakeResponse::Framing::ContentLength && !has_length) {
    out += "Content-Length: " + std::to_string(body_size) + "\r\n";
  } else if (r.framing == FakeResponse::Framing::Chunked && !head_only) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (r.framing == FakeResponse::Framing::UntilClose) {
    out += "Connection: close\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace

// Any accept error ends the loop for good. no_delay sends small pieces at once instead of holding
// them back for coalescing.
void FakeUpstream::accept_loop() {
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
          if (ec) co_return;
          {
            std::lock_guard lock(mu_);
            ++accepted_;
          }
          boost::system::error_code ignored;
          socket.set_option(tcp::no_delay(true), ignored);
          serve(std::make_shared<Connection>(std::move(socket)));
        }
      },
      asio::detached);
}

// The buffer outlives each request, so bytes of a pipelined next request that arrive with the
// current one stay for the next parse. A new parser is made per message, and the body limit is
// removed. A read error, including the client closing, ends the loop, which then closes the socket
// and counts it.
void FakeUpstream::serve(std::shared_ptr<Connection> c) {
  asio::co_spawn(
      io_,
      [this, c]() -> asio::awaitable<void> {
        boost::beast::flat_buffer buffer;
        for (;;) {
          http::request_parser<http::string_body> parser;
          parser.body_limit(boost::none);
          auto [ec, n] = co_await http::async_read(c->socket, buffer, parser, kTuple);
          if (ec) break;
          const auto& msg = parser.get();
          ReceivedRequest rec;
          rec.method = std::string(msg.method_string());
          rec.target = std::string(msg.target());
          for (const auto& f : msg) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
          rec.body = msg.body();
          FakeResponse r = next_response(rec);
          // HEAD answers carry only the head; false from respond closes the connection.
          if (!co_await respond(c, rec.method == "HEAD", r)) break;
        }
        boost::system::error_code ignored;
        c->socket.close(ignored);
        note_closed();
      },
      asio::detached);
}

// drop is checked before anything is written. The watch starts before any pause, so hang and
// delays notice a closed client. hang waits up to a day or until the peer leaves, and always ends
// the connection.
asio::awaitable<bool> FakeUpstream::respond(std::shared_ptr<Connection> c, bool head_only, const FakeResponse& r) {
  if (r.drop) co_return false;
  if (r.send_buffer > 0) c->socket.set_option(asio::socket_base::send_buffer_size(r.send_buffer));
  watch_peer(c);
  if (r.hang) {
    co_await pause(*c, std::chrono::hours(24));
    co_return false;
  }
  if (r.head_delay.count() > 0 && !co_await pause(*c, r.head_delay)) co_return false;

  // The total includes every piece, empty ones adding 0, and is used for the computed
  // Content-Length.
  std::size_t total = 0;
  for (const auto& p : r.body) total += p.bytes.size();
  const std::string head = head_text(r, head_only, total);
  if (auto [ec, n] = co_await asio::async_write(c->socket, asio::buffer(head), kTuple); ec) co_return false;

  if (!head_only) {
    for (const auto& p : r.body) {
      if (p.delay.count() > 0 && !co_await pause(*c, p.delay)) co_return false;
      // Polls the gate every 5 ms; each poll also ends early when the peer goes away.
      while (p.gate && !p.gate->is_open()) {
        if (!co_await pause(*c, std::chrono::milliseconds(5))) co_return false;
      }
      if (c->peer_gone) co_return false;
      // An empty piece still waits for its delay and gate, but writes nothing. In chunked framing
      // this also avoids a zero-size chunk, which would end the body early.
      if (p.bytes.empty()) continue;
      if (r.framing == FakeResponse::Framing::Chunked) {
        const std::string size_line = hex(p.bytes.size()) + "\r\n";
        if (auto [ec, n] = co_await asio::async_write(c->socket, asio::buffer(size_line), kTuple); ec) co_return false;
      }
      for (std::size_t off = 0; off < p.bytes.size(); off += kWriteSlice) {
        const std::size_t len = std::min(kWriteSlice, p.bytes.size() - off);
        auto [ec, n] = co_await asio::async_write(c->socket, asio::buffer(p.bytes.data() + off, len), kTuple);
        if (ec) co_return false;
        std::lock_guard lock(mu_);
        body_written_ += n;
      }
      if (r.framing == FakeResponse::Framing::Chunked) {
        if (auto [ec, n] = co_await asio::async_write(c->socket, asio::buffer("\r\n", 2), kTuple); ec) co_return false;
      }
    }
    // A zero linger makes serve's close send a reset instead of a normal close. In chunked framing
    // the last chunk is never written.
    if (r.abort_mid_body) {
      boost::system::error_code ignored;
      c->socket.set_option(asio::socket_base::linger(true, 0), ignored);
      co_return false;
    }
    if (r.framing == FakeResponse::Framing::Chunked) {
      if (auto [ec, n] = co_await asio::async_write(c->socket, asio::buffer("0\r\n\r\n", 5), kTuple); ec) {
        co_return false;
      }
    }
  }
  // The watch ends with this answer; the next request is read normally.
  boost::system::error_code ignored;
  // Cancelling aborts watch_peer's pending wait, which then returns on operation_aborted. The
  // connection stays open unless close_after is set or the framing is until-close, where closing
  // marks the body's end.
  c->socket.cancel(ignored);
  co_return !r.close_after && r.framing != FakeResponse::Framing::UntilClose;
}

}  // namespace testing_support
