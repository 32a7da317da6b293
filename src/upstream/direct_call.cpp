/*
 * Runs one request on the direct road as a Call coroutine. run loops over exchange and redirects;
 * exchange takes a pooled connection or opens one through connect and handshake; request writes
 * the head and body and reads the answer head. Every wait completes through the pool's token, and
 * after each one stopped() checks the head deadline and the caller's cancellation. The
 * HeadDeadline lives on run's frame and refers to conn_, so the pool can cancel whichever
 * operation is in flight. Once the final head is in, the connection and reader move into a
 * DirectBody.
 */
#include "upstream/direct_call.hpp"

#include <array>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>

#include "upstream/direct_body.hpp"
#include "upstream/direct_conn.hpp"
#include "upstream/direct_connect.hpp"
#include "upstream/direct_pool.hpp"
#include "upstream/redirect.hpp"
#include "upstream/request_head.hpp"
#include "upstream/response_reader.hpp"
#include "upstream/tls_context.hpp"

// GCC 12 takes a coroutine frame's own operator delete for a mismatched one once it
// inlines a coroutine into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace upstream::detail {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// A TLS body up to this size goes in the head's buffer: one record, one write.
constexpr std::size_t kTlsJoinedBody = 64 * 1024;
// A redirect's body beyond this is not worth reading to keep its connection.
constexpr std::size_t kMaxDrained = 1024 * 1024;

// A TLS peer that closes without close_notify reports stream_truncated, so both count as the end
// of the stream.
bool is_eof(const error_code& ec) { return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated; }

// Why a request could not get its answer's head; `retry` when nothing of the
// answer came, so that it may go again on a new connection.
struct Failure {
  Error error;
  bool retry = false;
};

// Holds the parts of the request apart, because a redirect may replace the URL and method and
// strip the body.
class Call {
 public:
  Call(std::shared_ptr<DirectPool> pool, std::shared_ptr<TlsContext> tls, Request req, DirectUrl url)
      : pool_(std::move(pool)),
        tls_(std::move(tls)),
        method_(std::move(req.method)),
        url_text_(std::move(req.url)),
        headers_(std::move(req.headers)),
        body_(std::move(req.body)),
        url_(std::move(url)),
        on_pool_(pool_->token()) {}

  asio::awaitable<util::Result<Response, Error>> run();

 private:
  asio::awaitable<std::optional<Error>> exchange(ResponseReader& reader);
  asio::awaitable<std::optional<Failure>> request(ResponseReader& reader);
  asio::awaitable<std::optional<Error>> connect();
  asio::awaitable<std::optional<Error>> handshake();
  asio::awaitable<std::optional<Error>> drain(ResponseReader& reader);
  std::optional<Error> follow(RedirectStep step);
  std::optional<Error> stopped() const;

  std::shared_ptr<DirectPool> pool_;
  std::shared_ptr<TlsContext> tls_;
  std::string method_;
  std::string url_text_;
  std::vector<Header> headers_;
  std::string body_;
  DirectUrl url_;
  DirectPool::Token on_pool_;
  // The connection in use; the head deadline cancels its operation in flight.
  std::shared_ptr<Connection> conn_;
  // Points into run's frame, so it is valid only while run executes.
  DirectPool::HeadDeadline* deadline_ = nullptr;
  asio::cancellation_state cancel_;
};

// The deadline is checked first, so a call past its limit reports Timeout even when it was also
// cancelled.
std::optional<Error> Call::stopped() const {
  if (deadline_->expired()) return Error{ErrorKind::Timeout, "no response head within the time limit"};
  if (cancel_.cancelled() != asio::cancellation_type::none) return Error{ErrorKind::Send, "cancelled"};
  return std::nullopt;
}

asio::awaitable<util::Result<Response, Error>> Call::run() {
  cancel_ = co_await asio::this_coro::cancellation_state;
  // Holds conn_ by reference, so the pool cancels whichever connection is current at expiry,
  // including one still connecting.
  DirectPool::HeadDeadline deadline(*pool_, conn_);
  deadline_ = &deadline;
  ResponseReader reader;
  // redirects counts the redirects already followed; once it equals kMaxRedirects, a further
  // redirect answer fails the call instead of being followed.
  for (int redirects = 0;; ++redirects) {
    // Each round gets a new reader because status, headers and body state belong to one answer;
    // the HEAD flag tells it that no body follows.
    reader = ResponseReader(method_ == "HEAD");
    if (auto failed = co_await exchange(reader)) co_return util::Err{std::move(*failed)};
    auto step = redirect_to_follow(url_text_, reader.status(), reader.headers());
    if (!step) break;
    if (redirects == kMaxRedirects) co_return util::Err{Error{ErrorKind::Send, kTooManyRedirects}};
    if (auto failed = co_await drain(reader)) co_return util::Err{std::move(*failed)};
    if (auto failed = follow(std::move(*step))) co_return util::Err{std::move(*failed)};
  }
  // Unlinks the deadline before the body is read, so head_timeout does not bound the body.
  deadline.end();
  Response r;
  r.status = reader.status();
  r.headers = std::move(reader.headers());
  // A body already complete (a HEAD, or a short body read with the head) returns the connection to
  // the pool only when it is reusable and holds no extra bytes. Otherwise the connection is
  // dropped, and the DirectBody gets null and reports the end.
  if (reader.body_done()) {
    if (reader.reusable() && conn_->unread().empty()) pool_->give(std::move(conn_));
    conn_.reset();
  }
  r.body = std::make_unique<DirectBody>(pool_, std::move(conn_), std::move(reader));
  co_return r;
}

// Example: a reused connection fails with retry set, so fresh becomes true and the next round
// connects anew. A second failure, or any failure on a new connection, is returned as it is.
asio::awaitable<std::optional<Error>> Call::exchange(ResponseReader& reader) {
  bool fresh = false;  // a connection of its own, after a reused one failed
  for (;;) {
    bool reused = true;
    // With fresh set, the pool is skipped, so the retry does not take another idle connection to
    // the same origin.
    if (!conn_ && !fresh) conn_ = pool_->take(url_.origin);
    if (!conn_) {
      reused = false;
      if (auto failed = co_await connect()) co_return failed;
    }
    auto failed = co_await request(reader);
    if (!failed) co_return std::nullopt;
    conn_.reset();
    if (!failed->retry || !reused || fresh) co_return std::move(failed->error);
    fresh = true;
    // The failed attempt may have left state in the reader.
    reader = ResponseReader(method_ == "HEAD");
  }
}

// head_out is the connection's own buffer, reused from one request to the next.
asio::awaitable<std::optional<Failure>> Call::request(ResponseReader& reader) {
  std::string& head = conn_->head_out();
  head.clear();
  write_request_head(head, method_, url_.target, url_.authority, headers_, content_length_for(method_, body_.size()));
  std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(body_)};
  // Example: a 1 KB body over TLS is appended to the head and goes out in one write. A body over
  // 64 KiB stays a second buffer of the gathered write.
  if (conn_->tls() && body_.size() <= kTlsJoinedBody) {
    head += body_;
    out = {asio::buffer(head), asio::const_buffer()};
  }
  auto [wec, written] = co_await conn_->async_write(out, on_pool_);
  // stopped is checked before the error, because a deadline or cancel ends the write with
  // operation_aborted and has to be reported as itself.
  if (auto stop = stopped()) co_return Failure{std::move(*stop)};
  // A failed write means no byte of the answer came, so the request may go again.
  if (wec) co_return Failure{{ErrorKind::Send, "Send failure: " + wec.message()}, true};

  // Bytes already buffered, such as those left after a drained redirect, are parsed before any
  // read.
  for (;;) {
    std::size_t used = 0;
    const auto progress = reader.read_head(conn_->unread(), used);
    conn_->consume(used);
    if (progress == ResponseReader::Progress::Done) co_return std::nullopt;
    // A malformed head is not retried: the upstream did answer.
    if (progress == ResponseReader::Progress::Failed) co_return Failure{{ErrorKind::Send, reader.error()}};
    auto [ec, n] = co_await conn_->async_read_some(conn_->space(), on_pool_);
    if (auto stop = stopped()) co_return Failure{std::move(*stop)};
    conn_->commit(n);
    // read_eof sets the reader's error text. A retry is offered only if no byte of the answer had
    // arrived.
    if (is_eof(ec)) {
      (void)reader.read_eof();
      co_return Failure{{ErrorKind::Send, reader.error()}, !reader.started()};
    }
    if (ec) co_return Failure{{ErrorKind::Send, "Recv failure: " + ec.message()}, !reader.started()};
  }
}

// An IP literal skips the resolver; a name is resolved with the port given as a number.
asio::awaitable<std::optional<Error>> Call::connect() {
  std::vector<tcp::endpoint> endpoints;
  if (url_.ip_literal) {
    endpoints.emplace_back(asio::ip::make_address(url_.host), url_.port);
  } else {
    tcp::resolver resolver(pool_->io());
    const std::string port = std::to_string(url_.port);
    auto [ec, found] = co_await resolver.async_resolve(url_.host, port, tcp::resolver::numeric_service, on_pool_);
    if (auto stop = stopped()) co_return stop;
    if (ec || found.empty()) co_return Error{ErrorKind::Send, "Could not resolve host: " + url_.host};
    for (const auto& entry : found) endpoints.push_back(entry.endpoint());
  }
  // connect_first keeps the connection being tried in conn_, so the head deadline can cancel it.
  auto connecting =
      connect_first(pool_->io(), on_pool_, endpoints, url_.origin, conn_, [this] { return stopped().has_value(); });
  const error_code ec = co_await std::move(connecting);
  // A stop drops even a connection that was made.
  if (auto stop = stopped()) {
    conn_.reset();
    co_return stop;
  }
  if (ec) {
    co_return Error{ErrorKind::Send,
                    "Failed to connect to " + url_.host + " port " + std::to_string(url_.port) + ": " + ec.message()};
  }
  if (url_.tls) co_return co_await handshake();
  co_return std::nullopt;
}

asio::awaitable<std::optional<Error>> Call::handshake() {
  auto ctx = tls_->get();
  // Loading the TLS context can fail; the plain TCP connection is then discarded.
  if (!ctx) {
    conn_.reset();
    co_return Error{ErrorKind::Send, std::move(ctx.error())};
  }
  if (auto started = conn_->start_tls(**ctx, url_.host, url_.ip_literal); !started) {
    conn_.reset();
    co_return Error{ErrorKind::Send, std::move(started.error())};
  }
  auto [ec] = co_await conn_->async_handshake(on_pool_);
  if (auto stop = stopped()) {
    conn_.reset();
    co_return stop;
  }
  if (!ec) co_return std::nullopt;
  // A verification failure gives a more specific message than the handshake's error code, so it
  // wins when present.
  std::string why = conn_->certificate_error();
  conn_.reset();
  co_return Error{ErrorKind::Send, why.empty() ? "TLS handshake failed: " + ec.message() : std::move(why)};
}

// Reads a redirect's body to keep its connection for the next request; one that
// cannot be kept is closed and the next request takes another.
asio::awaitable<std::optional<Error>> Call::drain(ResponseReader& reader) {
  // The body text is only counted: sink is cleared each round, and the bytes are discarded.
  std::string sink;
  std::size_t drained = 0;
  for (;;) {
    sink.clear();
    std::size_t used = 0;
    const auto progress = reader.read_body(conn_->unread(), used, sink);
    conn_->consume(used);
    drained += sink.size();
    // Done on a reusable connection keeps conn_ set, so exchange uses it again for the next
    // request without going through the pool.
    if (progress == ResponseReader::Progress::Done && reader.reusable()) co_return std::nullopt;
    // Failed, Done on a connection that cannot be kept, or more than 1 MiB drained ends the
    // draining. For example, a 2 MiB redirect body stops after the first read that passes 1 MiB.
    if (progress != ResponseReader::Progress::More || drained > kMaxDrained) break;
    auto [ec, n] = co_await conn_->async_read_some(conn_->space(), on_pool_);
    if (auto stop = stopped()) co_return stop;
    conn_->commit(n);
    // A read error only loses the connection; the call goes on and the next request opens or takes
    // another.
    if (ec) break;
  }
  conn_.reset();
  co_return std::nullopt;
}

// A URL that parse_direct_url rejects ends the call, while the current answer goes unused.
std::optional<Error> Call::follow(RedirectStep step) {
  auto next = parse_direct_url(step.url);
  if (!next) return Error{ErrorKind::Send, "redirect to a URL the client cannot send: " + step.url};
  url_ = std::move(*next);
  url_text_ = std::move(step.url);
  // HEAD stays HEAD; any other method becomes GET. The headers that describe the body go with it.
  if (step.as_get) {
    if (method_ != "HEAD") method_ = "GET";
    body_.clear();
    std::erase_if(headers_, [](const Header& h) { return describes_body(h.name); });
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<util::Result<Response, Error>> send_direct(std::shared_ptr<DirectPool> pool,
                                                           std::shared_ptr<TlsContext> tls, Request req,
                                                           DirectUrl url) {
  // The Call lives on this coroutine's frame, so the pointers and references that run hands out
  // into it stay valid until the final head is in.
  Call call(std::move(pool), std::move(tls), std::move(req), std::move(url));
  co_return co_await call.run();
}

}  // namespace upstream::detail
