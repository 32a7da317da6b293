#include "http/server.hpp"

#include <chrono>
#include <list>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/connection.hpp"
#include "http/exchange.hpp"
#include "logging/log.hpp"

namespace http {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using detail::Connection;
using detail::ConnectionPtr;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "palvo_proxy::http";
constexpr std::string_view kBareInternalError =
    "HTTP/1.1 500 Internal Server Error\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";

// Errors of a connection that went away before it could be served.
bool is_setup_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::connection_refused || ec == asio::error::network_down ||
         ec == asio::error::network_unreachable || ec == asio::error::host_unreachable ||
         ec == asio::error::try_again || ec == asio::error::would_block;
}

}  // namespace

struct Server::State {
  State(tcp::acceptor a, std::shared_ptr<const RouteTable> r, ConnectionPlacement p, Deadlines d)
      : acceptor(std::move(a)),
        routes(std::move(r)),
        placement(std::move(p)),
        deadlines(d),
        ticker(asio::make_strand(acceptor.get_executor())),
        tick(ticker) {}
  tcp::acceptor acceptor;
  std::shared_ptr<const RouteTable> routes;
  ConnectionPlacement placement;
  const Deadlines deadlines;
  mutable std::mutex mutex;
  std::list<ConnectionPtr> connections;
  std::atomic<bool> draining{false};
  std::atomic<bool> served{false};  // serve() has returned: the ticker ends
  asio::strand<asio::any_io_executor> ticker;
  asio::steady_timer tick;  // the ticker's, used on its strand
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

// A connection's place in its server's list, from its accept until its task is gone,
// however the task ends: the socket is closed and the place given up.
class Registration {
 public:
  Registration(std::shared_ptr<State> st, ConnectionPtr c) : st_(std::move(st)), c_(std::move(c)) {
    std::lock_guard lock(st_->mutex);
    it_ = st_->connections.insert(st_->connections.end(), c_);
  }
  Registration(Registration&& o) noexcept : st_(std::move(o.st_)), c_(std::move(o.c_)), it_(o.it_) {}
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  Registration& operator=(Registration&&) = delete;
  ~Registration() {
    if (!st_) return;
    detail::close_socket(c_->socket);
    std::lock_guard lock(st_->mutex);
    st_->connections.erase(it_);
  }

 private:
  std::shared_ptr<State> st_;
  ConnectionPtr c_;
  std::list<ConnectionPtr>::iterator it_;
};

asio::awaitable<void> serve_connection(std::shared_ptr<State> st, ConnectionPtr c, Registration registration) {
  // A client going away is told by cancelling the task; waits report it as an error.
  co_await asio::this_coro::throw_if_cancelled(false);
  detail::Ending ending = detail::Ending::Close;
  bool failed = false;
  try {
    ending = co_await detail::serve_requests(c, *st->routes, st->draining);
  } catch (const std::exception& e) {
    logging::error(kTarget, "connection failed", {{"error", e.what()}});
    failed = true;
  } catch (...) {
    logging::error(kTarget, "connection failed");
    failed = true;
  }
  c->watching = false;
  try {
    if (failed) {
      // The client gets an answer, unless part of one went out already.
      if (!c->answer_started && !c->gone) co_await detail::write_all(c, asio::buffer(kBareInternalError));
    } else if (ending == detail::Ending::Linger) {
      co_await detail::lingering_close(c);
    }
  } catch (...) {
    // Closing follows all the same.
  }
  (void)registration;  // closes the socket as the task ends
}

asio::awaitable<bool> stop_requested() {
  co_return (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> st) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto executor = st->acceptor.get_executor();
  for (;;) {
    asio::any_io_executor home = st->placement ? st->placement() : asio::make_strand(executor);
    auto [ec, socket] = co_await st->acceptor.async_accept(home, kUseTuple);
    // A stop that came as the accept completed found nothing to cancel; only the
    // state remembers it.
    if (ec == asio::error::operation_aborted || co_await stop_requested()) co_return;
    if (ec) {
      if (is_setup_error(ec)) continue;
      logging::error(kTarget, "accept error: " + ec.message());
      asio::steady_timer pause(executor, std::chrono::seconds(1));
      auto [pause_ec] = co_await pause.async_wait(kUseTuple);
      if (pause_ec == asio::error::operation_aborted || co_await stop_requested()) co_return;
      continue;
    }
    auto conn = std::make_shared<Connection>(std::move(socket), st->deadlines);
    Registration registration(st, conn);
    // The completion handler keeps the connection, and so the signal its slot lives
    // in, until the task has let go of the slot.
    auto& gone = conn->client_gone;
    asio::co_spawn(home, serve_connection(st, conn, std::move(registration)),
                   asio::bind_cancellation_slot(gone.slot(), [conn](std::exception_ptr) {}));
  }
}

// Checks the deadlines of every connection once a tick and cancels the I/O of those
// past theirs: a timestamp per connection instead of a timer per wait.
asio::awaitable<void> enforce_deadlines(std::shared_ptr<State> st) {
  while (!st->served.load()) {
    st->tick.expires_after(st->deadlines.tick);
    auto [ec] = co_await st->tick.async_wait(kUseTuple);
    if (ec) co_return;
    auto now = detail::Clock::now();
    std::lock_guard lock(st->mutex);
    for (const auto& c : st->connections) {
      if (c->due(now)) asio::post(c->socket.get_executor(), [c] { detail::expire_if_due(c); });
    }
  }
}

// Runs `action` on every connection's executor.
template <class F>
void for_each_connection(State& st, F action) {
  std::lock_guard lock(st.mutex);
  for (const auto& c : st.connections) asio::post(c->socket.get_executor(), [c, action] { action(c); });
}

// Waits until no connection is left, for at most `limit`; true when none is.
asio::awaitable<bool> wait_for_connections(const std::shared_ptr<State>& st, std::chrono::milliseconds limit) {
  asio::steady_timer poll(co_await asio::this_coro::executor);
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(st->mutex);
      if (st->connections.empty()) co_return true;
    }
    if (std::chrono::steady_clock::now() >= until) co_return false;
    poll.expires_after(std::chrono::milliseconds(20));
    auto [ec] = co_await poll.async_wait(kUseTuple);
    if (ec == asio::error::operation_aborted) co_return false;
  }
}

}  // namespace

Server::Server(tcp::acceptor acceptor, std::shared_ptr<const RouteTable> routes, ConnectionPlacement placement,
               Deadlines deadlines)
    : state_(std::make_shared<State>(std::move(acceptor), std::move(routes), std::move(placement), deadlines)) {}
Server::~Server() = default;
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;

tcp::endpoint Server::local_endpoint() const {
  boost::system::error_code ec;
  return state_->acceptor.local_endpoint(ec);
}

std::size_t Server::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections.size();
}

asio::awaitable<void> Server::serve(std::function<asio::awaitable<void>()> stop) {
  // Abandoned by its caller, the drain must still end quietly rather than throw from
  // its next wait.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto st = state_;
  asio::co_spawn(st->ticker, enforce_deadlines(st), asio::detached);
  co_await (accept_loop(st) || stop());
  const bool abandoned =
      (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;

  boost::system::error_code ignored;
  st->acceptor.close(ignored);
  st->draining.store(true);
  // Idle connections close now, busy ones after their current answer, and what is
  // left after the grace is cut.
  bool drained = false;
  if (!abandoned) {
    for_each_connection(*st, [](const ConnectionPtr& c) {
      if (!c->idle) return;
      boost::system::error_code ec;
      c->socket.cancel(ec);
    });
    drained = co_await wait_for_connections(st, st->deadlines.shutdown_grace);
  }
  if (!drained) {
    for_each_connection(*st, [](const ConnectionPtr& c) { detail::abort_connection(c); });
    if (!abandoned) co_await wait_for_connections(st, st->deadlines.tick);
  }
  st->served.store(true);
  asio::post(st->ticker, [st] { st->tick.cancel(); });
}

}  // namespace http
