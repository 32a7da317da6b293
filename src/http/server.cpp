#include "http/server.hpp"

#include <chrono>
#include <list>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "http/json_body.hpp"
#include "http/stream_batch.hpp"
#include "logging/log.hpp"
#include "util/text.hpp"

namespace http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kReadBufferBytes = 16 * 1024;
constexpr std::string_view kTarget = "palvo_proxy::http";

struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  bool idle = false;  // waiting for the head of the next request; touched on the strand only
  // Bound to the connection's task: emitted when the client goes away during a
  // streamed answer, it cancels whatever the task waits on.
  asio::cancellation_signal client_gone;
  std::uint32_t watch = 0;  // generation of the disconnect watch; strand only
  char peeked = 0;
};

// Errors of a connection that went away before it could be served.
bool is_setup_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::connection_refused || ec == asio::error::network_down ||
         ec == asio::error::network_unreachable || ec == asio::error::host_unreachable ||
         ec == asio::error::try_again || ec == asio::error::would_block;
}

void close_socket(tcp::socket& s) {
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_both, ignored);
  s.close(ignored);
}

// After answering a request whose body was left unread: closing at once would reset the
// connection and could destroy the answer before the client reads it, so the rest of
// the body is read and dropped for a while first.
asio::awaitable<void> lingering_close(tcp::socket& s) {
  constexpr std::size_t kMaxDrain = 64 * 1024 * 1024;
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer deadline(s.get_executor(), std::chrono::seconds(2));
  auto drain = [&]() -> asio::awaitable<void> {
    char buf[16384];
    std::size_t total = 0;
    while (total < kMaxDrain) {
      auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), kUseTuple);
      if (rec) break;
      total += n;
    }
  };
  co_await (drain() || deadline.async_wait(kUseTuple));
  close_socket(s);
}

}  // namespace

struct Server::State {
  State(tcp::acceptor a, std::shared_ptr<const RouteTable> r, ConnectionPlacement p)
      : acceptor(std::move(a)), routes(std::move(r)), placement(std::move(p)) {}
  tcp::acceptor acceptor;
  std::shared_ptr<const RouteTable> routes;
  ConnectionPlacement placement;
  std::mutex mutex;
  std::list<std::shared_ptr<Connection>> connections;
  std::atomic<bool> draining{false};
};

util::Result<tcp::acceptor, boost::system::error_code> bind_listener(asio::io_context& io,
                                                                     const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return util::Err{ec};
  return acceptor;
}

namespace {

using State = Server::State;

template <class Body>
void add_headers(bhttp::message<false, Body>& msg, const Headers& headers) {
  for (const auto& [name, value] : headers) msg.insert(name, value);
}

asio::awaitable<bool> write_plain(tcp::socket& socket, unsigned version, unsigned status, std::string body,
                                  bool keep_alive) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), version};
  if (!body.empty()) res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  auto [ec, n] = co_await bhttp::async_write(socket, res, kUseTuple);
  co_return !ec;
}

// Watches for the client closing its side while a streamed answer waits for its
// next bytes: a plain receive, with no coroutine of its own and no reactor update
// (it rides on the descriptor's existing registration). Bytes of a pipelined
// request do not count as a close.
void start_watch(const std::shared_ptr<Connection>& conn) {
  conn->socket.async_receive(asio::buffer(&conn->peeked, 1), tcp::socket::message_peek,
                             [conn, gen = ++conn->watch](boost::system::error_code ec, std::size_t n) {
                               if (gen != conn->watch || ec == asio::error::operation_aborted) return;
                               if (!ec && n > 0) return;
                               conn->client_gone.emit(asio::cancellation_type::terminal);
                             });
}

void stop_watch(Connection& conn) {
  ++conn.watch;
  boost::system::error_code ignored;
  conn.socket.cancel(ignored);
}

// The head of a streamed answer, as Beast would write it, so that it can go out in
// one send with the first bytes of the body.
std::string stream_head(const Response& resp, unsigned version, bool chunked, bool keep_alive) {
  std::string out;
  out.reserve(256);
  out.append(version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  out.append(std::to_string(resp.status));
  out.push_back(' ');
  out.append(bhttp::obsolete_reason(static_cast<bhttp::status>(resp.status)));
  out.append("\r\n");
  for (const auto& [name, value] : resp.headers) {
    if (!keep_alive && util::iequals_ascii(name, "connection")) continue;
    out.append(name).append(": ").append(value).append("\r\n");
  }
  if (!keep_alive) out.append("Connection: close\r\n");
  if (chunked) out.append("Transfer-Encoding: chunked\r\n");
  out.append("\r\n");
  return out;
}

// Sends the stream, every item that is ready going out in one write with the ones
// before it (the head with the first); false when the body ended abnormally or a
// write failed.
asio::awaitable<bool> relay_stream(const std::shared_ptr<Connection>& conn, runtime::ByteStream& stream, bool chunked,
                                   std::string head) {
  using Step = StreamBatch::Step;
  StreamBatch batch(chunked);
  batch.add_raw(std::move(head));
  Step step = Step::More;
  // The watch starts with the stream's second wait. Arming it costs a system call
  // (the client socket is probed first), and most answers the upstream gives at once
  // are over after one wait: the head, then every frame in one go. A client that
  // leaves during that first wait is noticed when its answer is written.
  bool watching = false;
  bool waited = false;
  for (;;) {
    while (step == Step::More && !batch.full()) {
      std::optional<runtime::StreamItem> item = stream.poll();
      if (!item) break;
      step = batch.add(std::move(*item));
    }
    if (!batch.empty()) {
      auto [ec, n] = co_await asio::async_write(conn->socket, batch.buffers(), kUseTuple);
      if (ec) {
        step = Step::Failed;
        break;
      }
      batch.clear();
    }
    if (step != Step::More) break;
    if (waited && !watching) {
      start_watch(conn);
      watching = true;
    }
    waited = true;
    step = batch.add(co_await stream.next());
  }
  if (watching) stop_watch(*conn);
  co_return step == Step::End;
}

// Writes the answer; false when the connection cannot carry another request.
asio::awaitable<bool> write_response(const std::shared_ptr<Connection>& conn, Response resp, unsigned version,
                                     bool head, bool keep_alive) {
  tcp::socket& socket = conn->socket;
  if (resp.stream && !head) {
    bool chunked = version >= 11;
    if (!chunked) keep_alive = false;  // an HTTP/1.0 body ends with the connection
    std::string head_bytes = stream_head(resp, version, chunked, keep_alive);
    bool ended = co_await relay_stream(conn, *resp.stream, chunked, std::move(head_bytes));
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) ended = false;  // the client went away
    // Released here, before the connection waits for the next request: a stream that
    // records its request on release does so when the body ends.
    resp.stream.reset();
    co_return ended && keep_alive;
  }
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(resp.status), version};
  add_headers(res, resp.headers);
  res.body() = std::move(resp.body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  boost::system::error_code ec;
  if (head) {
    bhttp::response_serializer<bhttp::string_body> sr{res};
    std::tie(ec, std::ignore) = co_await bhttp::async_write_header(socket, sr, kUseTuple);
  } else {
    std::tie(ec, std::ignore) = co_await bhttp::async_write(socket, res, kUseTuple);
  }
  co_return !ec && keep_alive;
}

// A client speaking HTTP/2 with prior knowledge gets the connection closed, no answer.
bool starts_with_h2_preface(const boost::beast::flat_buffer& buffer) {
  auto data = buffer.data();
  std::string_view seen(static_cast<const char*>(data.data()), data.size());
  return seen.starts_with("PRI * HTTP/2");
}

std::optional<std::string_view> header_value(const bhttp::fields& fields, bhttp::field f) {
  auto it = fields.find(f);
  if (it == fields.end()) return std::nullopt;
  return it->value();
}

asio::awaitable<void> serve_connection(std::shared_ptr<State> st, std::shared_ptr<Connection> conn) {
  tcp::socket& socket = conn->socket;
  boost::system::error_code ep_ec;
  tcp::endpoint peer = socket.remote_endpoint(ep_ec);
  socket.set_option(tcp::no_delay(true), ep_ec);
  // A client going away is told by cancelling the task; waits report it as an error.
  co_await asio::this_coro::throw_if_cancelled(false);
  boost::beast::flat_buffer buffer;
  buffer.reserve(kReadBufferBytes);  // a typical request in one read, not in 512-byte steps
  bool linger = false;  // the last request's body was not read whole
  for (;;) {
    if (st->draining.load()) break;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // checked per route once the head is known
    conn->idle = true;
    auto [rec, rn] = co_await bhttp::async_read_header(socket, buffer, parser, kUseTuple);
    conn->idle = false;
    if (rec) {
      bool gone = rec == bhttp::error::end_of_stream || rec == asio::error::operation_aborted ||
                  rec == asio::error::eof || rec == asio::error::connection_reset || rec == bhttp::error::partial_message;
      if (!gone && !starts_with_h2_preface(buffer)) co_await write_plain(socket, 11, 400, {}, false);
      break;
    }
    auto& head = parser.get();
    unsigned version = head.version();
    if (version != 10 && version != 11) break;  // refuses the HTTP/2 preface and unknown versions

    Request req;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    req.version = version;
    req.peer_ip = peer.address();
    req.peer_port = peer.port();
    req.headers.reserve(static_cast<std::size_t>(std::distance(head.begin(), head.end())));
    for (const auto& f : head) req.headers.add(std::string(f.name_string()), std::string(f.value()));

    RouteTable::Match match = st->routes->match(req.method, req.path());
    bool keep_alive = head.keep_alive();

    if (match.body == BodyKind::Json) {
      if (auto rejection = check_json_content_type(header_value(head, bhttp::field::content_type))) {
        co_await write_plain(socket, version, rejection->status, std::move(rejection->body), false);
        linger = !parser.is_done();
        break;
      }
    }

    // The body, read whole within the route's limit.
    bool body_complete = true;
    bool too_large = false;
    std::optional<std::string> read_error;
    if (!parser.is_done()) {
      auto length = parser.content_length();
      if (length && *length > match.body_limit) {
        too_large = true;
      } else {
        if (auto expect = header_value(head, bhttp::field::expect); expect && util::iequals_ascii(*expect, "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          co_await asio::async_write(socket, asio::buffer(kContinue), kUseTuple);
        }
        parser.body_limit(match.body_limit);
        auto [bec, bn] = co_await bhttp::async_read(socket, buffer, parser, kUseTuple);
        if (bec == bhttp::error::body_limit) {
          too_large = true;
        } else if (bec) {
          read_error = bec.message();
        }
      }
      body_complete = !too_large && !read_error;
    }
    if (!body_complete) {
      keep_alive = false;
      linger = too_large;
    }

    if (match.handler == nullptr) {
      Response resp = Response::empty(match.status);
      if (match.status == 405) resp.headers.add("allow", std::string(match.allow));
      co_await write_response(conn, std::move(resp), version, false, false);
      if (!keep_alive) break;
      continue;
    }

    if (match.body == BodyKind::Json) {
      if (!body_complete) {
        PlainRejection r = body_read_rejection(too_large, read_error.value_or(""));
        co_await write_plain(socket, version, r.status, std::move(r.body), false);
        break;
      }
      auto parsed = parse_json_body(parser.get().body());
      if (!parsed) {
        co_await write_plain(socket, version, parsed.error().status, std::move(parsed.error().body), false);
        break;
      }
      req.json = std::move(*parsed);
    } else if (match.body == BodyKind::Raw) {
      if (too_large) req.body_error = "length limit exceeded";
      else if (read_error) req.body_error = *read_error;
      else req.body = std::move(parser.get().body());
    }

    Response resp;
    try {
      resp = co_await (*match.handler)(std::move(req));
    } catch (const std::exception& e) {
      logging::error(kTarget, "handler failed", {{"error", e.what()}});
      resp = Response::empty(500);
      keep_alive = false;
    }
    if (st->draining.load()) keep_alive = false;
    bool again = co_await write_response(conn, std::move(resp), version, match.head, keep_alive);
    if (!again) break;
  }
  if (linger) {
    co_await lingering_close(socket);
  } else {
    close_socket(socket);
  }
  std::lock_guard lock(st->mutex);
  st->connections.remove(conn);
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> st) {
  auto executor = st->acceptor.get_executor();
  for (;;) {
    asio::any_io_executor home = st->placement ? st->placement() : asio::make_strand(executor);
    auto [ec, socket] = co_await st->acceptor.async_accept(home, kUseTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      if (is_setup_error(ec)) continue;
      logging::error(kTarget, "accept error: " + ec.message());
      asio::steady_timer pause(executor, std::chrono::seconds(1));
      co_await pause.async_wait(kUseTuple);
      continue;
    }
    auto conn = std::make_shared<Connection>(std::move(socket));
    {
      std::lock_guard lock(st->mutex);
      st->connections.push_back(conn);
    }
    // The completion handler keeps the connection, and so the signal its slot lives
    // in, until the task has let go of the slot.
    auto& gone = conn->client_gone;
    asio::co_spawn(home, serve_connection(st, conn), asio::bind_cancellation_slot(gone.slot(), [conn](std::exception_ptr) {}));
  }
}

}  // namespace

Server::Server(tcp::acceptor acceptor, std::shared_ptr<const RouteTable> routes, ConnectionPlacement placement)
    : state_(std::make_shared<State>(std::move(acceptor), std::move(routes), std::move(placement))) {}
Server::~Server() = default;
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;

tcp::endpoint Server::local_endpoint() const {
  boost::system::error_code ec;
  return state_->acceptor.local_endpoint(ec);
}

asio::awaitable<void> Server::serve(std::function<asio::awaitable<void>()> stop) {
  // Abandoned by its caller (the other listener finished first), the drain must still
  // end quietly rather than throw from its next wait.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto st = state_;
  co_await (accept_loop(st) || stop());

  boost::system::error_code ignored;
  st->acceptor.close(ignored);
  st->draining.store(true);
  {
    std::lock_guard lock(st->mutex);
    for (auto& conn : st->connections) {
      asio::post(conn->socket.get_executor(), [conn] {
        if (conn->idle) {
          boost::system::error_code ec;
          conn->socket.cancel(ec);
        }
      });
    }
  }
  asio::steady_timer poll(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lock(st->mutex);
      if (st->connections.empty()) break;
    }
    poll.expires_after(std::chrono::milliseconds(20));
    auto [ec] = co_await poll.async_wait(kUseTuple);
    if (ec == asio::error::operation_aborted) break;
  }
}

}  // namespace http
