/*
 * Serves the HTTP/1.0 and 1.1 requests of one connection one after another and decides how the
 * connection ends. For each request it reads the head under keep-alive, between-bytes and
 * whole-head deadlines, has check_request_head vet its framing, parses it with Beast's parser and
 * matches the route. It then reads the body within the route's limit, parses a JSON body, starts
 * the client watch and awaits the handler before writing the answer. Each exit returns Close or
 * Linger, and lingering_close drains input before closing.
 */
#include "http/exchange.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include "http/json_body.hpp"
#include "http/request_body.hpp"
#include "http/request_head.hpp"
#include "http/response_writer.hpp"
#include "logging/log.hpp"
#include "util/text.hpp"

// GCC 12 with the sanitizers at -O1 takes a coroutine frame's own operator delete
// for a mismatched one.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace http::detail {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::string_view kTarget = "palvo_proxy::http";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

using Parser = bhttp::request_parser<RequestBody>;

// A view of the unread bytes; it must be taken again after each read, since reading may reallocate
// the buffer.
std::string_view buffered(const boost::beast::flat_buffer& b) {
  auto d = b.data();
  return {static_cast<const char*>(d.data()), d.size()};
}

struct HeadRead {
  error_code error;
  std::size_t length = 0;
  bool too_large = false;
  bool malformed = false;  // bytes no request head can hold: answered without waiting for more
};

// Reads until the buffer holds a whole head, up to and with its empty line.
asio::awaitable<HeadRead> read_head(const ConnectionPtr& c) {
  std::size_t scanned = 0;
  HeadScanner scanner;
  std::optional<Clock::time_point> head_due;
  HeadRead r;
  for (;;) {
    std::string_view data = buffered(c->buffer);
    std::size_t end = data.find("\r\n\r\n", scanned);
    if (end != std::string_view::npos) {
      r.length = end + 4;
      // A head can end beyond the limit: with 60 KiB buffered and no empty line, one 16 KiB read
      // can bring the empty line at 70 KiB.
      r.too_large = r.length > kHeaderLimit;
      break;
    }
    if (!scanner.feed(data)) {
      r.malformed = true;
      break;
    }
    if (data.size() >= kHeaderLimit) {
      r.too_large = true;
      break;
    }
    // The next search starts 3 bytes back so an empty line split across reads, such as "\r\n\r"
    // then "\n", is still found.
    scanned = data.size() < 3 ? 0 : data.size() - 3;
    if (data.empty()) {
      c->expire_in(c->limits.keep_alive);
    } else {
      // The whole-head limit counts from the first buffered byte and caps every between-bytes
      // deadline: with 30 s and 60 s, a byte arriving 50 s in still leaves only 10 s.
      if (!head_due) head_due = Clock::now() + c->limits.whole_head;
      c->expire_at(std::min(Clock::now() + c->limits.between_bytes, *head_due));
    }
    // A passed deadline makes the ticker cancel the socket, so the read returns an error and the
    // loop ends.
    r.error = co_await read_more(c);
    if (r.error) break;
  }
  c->no_deadline();
  co_return r;
}

struct BodyRead {
  bool too_large = false;
  bool cut = false;  // the server stopped the read: no answer is due
  std::optional<std::string> error;
};

asio::awaitable<BodyRead> read_body(const ConnectionPtr& c, Parser& parser, std::size_t limit) {
  BodyRead r;
  parser.get().body() = take_body_buffer();
  parser.body_limit(limit);
  parser.eager(true);
  error_code ec;
  while (!parser.is_done()) {
    std::string_view data = buffered(c->buffer);
    if (!data.empty()) {
      std::size_t n = parser.put(asio::buffer(data.data(), data.size()), ec);
      c->buffer.consume(n);
      // need_more only means the parser wants more input; with n at 0 the buffered bytes are too
      // few to advance, so another read follows.
      if (ec == bhttp::error::need_more) ec = {};
      if (ec) break;
      if (n > 0) continue;
    }
    c->expire_in(c->limits.between_bytes);
    error_code rec = co_await read_more(c);
    c->no_deadline();
    if (rec == asio::error::eof) {
      parser.put_eof(ec);
      // Input ending before the body's framing is complete counts as a partial message.
      if (!ec && !parser.is_done()) ec = bhttp::error::partial_message;
      break;
    }
    // A cancelled read, such as one whose deadline passed, leaves no answer to write.
    if (rec == asio::error::operation_aborted) {
      r.cut = true;
      co_return r;
    }
    if (rec) {
      ec = rec;
      break;
    }
  }
  if (ec == bhttp::error::body_limit) {
    r.too_large = true;
  } else if (ec) {
    r.error = ec.message();
  }
  co_return r;
}

std::optional<std::string_view> header_value(const bhttp::fields& fields, bhttp::field f) {
  auto it = fields.find(f);
  if (it == fields.end()) return std::nullopt;
  return it->value();
}

}  // namespace

asio::awaitable<Ending> serve_requests(const ConnectionPtr& c, const RouteTable& routes,
                                       const std::atomic<bool>& draining) {
  tcp::socket& socket = c->socket;
  error_code ep_ec;
  // Failures of both calls are ignored; peer then stays a default endpoint.
  tcp::endpoint peer = socket.remote_endpoint(ep_ec);
  socket.set_option(tcp::no_delay(true), ep_ec);
  for (;;) {
    // Draining is checked before each head, so no new request starts after a stop.
    if (draining.load()) co_return Ending::Close;
    c->watching = false;
    c->answer_started = false;
    c->idle = true;
    HeadRead h = co_await read_head(c);
    c->idle = false;
    // The version is not known yet, so the 400 goes out as HTTP/1.1; Linger because the rest of
    // the client's bytes is left unread.
    if (h.too_large || h.malformed) {
      co_await write_plain(c, 11, 400, {});
      co_return Ending::Linger;
    }
    if (h.error) co_return Ending::Close;

    std::string_view raw = buffered(c->buffer).substr(0, h.length);
    // A client speaking HTTP/2 with prior knowledge gets the connection closed, no answer.
    if (raw.starts_with("PRI * HTTP/2")) co_return Ending::Close;
    // Nothing of a request whose framing is in doubt may reach a handler.
    HeadVerdict verdict = check_request_head(raw);
    if (verdict.status != 0) {
      co_await write_plain(c, 11, verdict.status, {});
      co_return Ending::Linger;
    }
    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // checked per route once the head is known
    error_code pec;
    std::size_t used = parser.put(asio::buffer(raw.data(), raw.size()), pec);
    c->buffer.consume(used);
    // The parser must consume exactly the scanned head and agree with check_request_head on
    // chunked framing; any disagreement leaves the framing in doubt.
    if (pec || used != h.length || !parser.is_header_done() || parser.chunked() != verdict.chunked) {
      co_await write_plain(c, 11, 400, {});
      co_return Ending::Linger;
    }
    auto& head = parser.get();
    unsigned version = head.version();
    if (version != 10 && version != 11) co_return Ending::Close;
    c->version = version;

    Request req;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    req.version = version;
    req.peer_ip = peer.address();
    req.peer_port = peer.port();
    req.headers.reserve(static_cast<std::size_t>(std::distance(head.begin(), head.end())));
    for (const auto& f : head) req.headers.add(std::string(f.name_string()), std::string(f.value()));

    RouteTable::Match match = routes.match(req.method, req.path());
    bool keep_alive = head.keep_alive();
    const bool head_request = req.method == "HEAD";  // whatever the route: no body follows

    if (match.body == BodyKind::Json) {
      if (auto rejection = check_json_content_type(header_value(head, bhttp::field::content_type))) {
        co_await write_plain(c, version, rejection->status, std::move(rejection->body));
        // The body is still unread unless the parser is already done, as for a request without
        // one; unread bytes call for a lingering close.
        co_return parser.is_done() ? Ending::Close : Ending::Linger;
      }
    }

    // The body, read whole within the route's limit.
    bool too_large = false;
    std::optional<std::string> read_error;
    if (!parser.is_done()) {
      auto length = parser.content_length();
      // A declared length over the limit is refused before reading; a chunked body is stopped by
      // the parser's body limit instead.
      if (length && *length > match.body_limit) {
        too_large = true;
      } else {
        auto expect = header_value(head, bhttp::field::expect);
        // 100 Continue goes out only to HTTP/1.1 clients and only after the length check, so an
        // oversized body is never invited.
        if (version >= 11 && expect && util::iequals_ascii(*expect, "100-continue")) {
          error_code ec = co_await write_all(c, asio::buffer(kContinue));
          if (ec) co_return Ending::Close;
        }
        BodyRead body = co_await read_body(c, parser, match.body_limit);
        if (body.cut) co_return Ending::Close;
        too_large = body.too_large;
        read_error = std::move(body.error);
      }
    }
    const bool body_complete = !too_large && !read_error;
    // After an incomplete body the next request's start is unknown, so the connection is not
    // reused; a too-large body ends with Linger since its bytes may still be coming.
    if (!body_complete) keep_alive = false;
    const Ending ending = too_large ? Ending::Linger : Ending::Close;

    if (match.handler == nullptr) {
      Response resp = Response::empty(match.status);
      if (match.status == 405) resp.headers.add("allow", std::string(match.allow));
      // The loop goes on only when write_response reports the connection may serve another
      // request.
      bool again = co_await write_response(c, std::move(resp), {version, head_request, keep_alive});
      if (!again) co_return ending;
      continue;
    }

    if (match.body == BodyKind::Json) {
      if (!body_complete) {
        PlainRejection r = body_read_rejection(too_large, read_error.value_or(""));
        co_await write_plain(c, version, r.status, std::move(r.body));
        co_return ending;
      }
      auto parsed = parse_json_body(parser.get().body());
      // The body buffer goes back only after parsing, which reads from it.
      give_back_body_buffer(std::move(parser.get().body()));
      if (!parsed) {
        co_await write_plain(c, version, parsed.error().status, std::move(parsed.error().body));
        co_return Ending::Close;
      }
      req.json = std::move(*parsed);
    } else if (match.body == BodyKind::Raw) {
      // Raw routes get the read failure as text and leave the answer to the handler.
      if (too_large) req.body_error = "length limit exceeded";
      else if (read_error) req.body_error = *read_error;
      else req.body = std::move(parser.get().body());
    }

    // Unread body bytes would look like a next request to the watch.
    if (body_complete) start_watch(c);
    Response resp;
    try {
      resp = co_await (*match.handler)(std::move(req));
    } catch (const std::exception& e) {
      logging::error(kTarget, "handler failed", {{"error", e.what()}});
      // A failing handler becomes an empty 500 and the connection is not kept.
      resp = Response::empty(500);
      keep_alive = false;
    }
    // A client that shut its sending side has no next request to send.
    if (draining.load() || c->peer_eof) keep_alive = false;
    bool again = co_await write_response(c, std::move(resp), {version, head_request, keep_alive});
    // The watch ends with the answer, so reading the next request is not taken for the client
    // leaving.
    c->watching = false;
    if (!again) co_return ending;
  }
}

// Shuts only the sending side so the client sees the answer end, then reads and discards input
// until end of stream, an error, 64 MiB or 2 seconds, whichever comes first, before closing;
// closing with unread input can make the system reset the connection and lose the answer.
asio::awaitable<void> lingering_close(const ConnectionPtr& c) {
  constexpr std::size_t kMaxDrain = 64 * 1024 * 1024;
  tcp::socket& s = c->socket;
  error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer deadline(s.get_executor(), std::chrono::seconds(2));
  auto drain = [&]() -> asio::awaitable<void> {
    char buf[16384];
    std::size_t total = 0;
    while (total < kMaxDrain) {
      auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      total += n;
    }
  };
  // The || operator completes with whichever side finishes first and cancels the other.
  co_await (drain() || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  close_socket(s);
}

}  // namespace http::detail
