/*
 * Owns one io_context on which each added http::Server is spawned as a coroutine on a strand of
 * its own once start() runs the context on worker threads. Each server's serve() gets a coroutine
 * that returns when the shared stopping_ flag is set, and the completion handler then bumps
 * finished_. stop() sets the flag and polls finished_ against the server count, and the destructor
 * then stops the io_context and joins the threads. Servers must be added before start(), because
 * start spawns only the servers present at that moment.
 */
#pragma once
// http::Servers on 127.0.0.1 with ports the system chose, served by their own
// io_context threads until the fixture is destroyed.

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/server.hpp"

namespace testing_support {

class RunningServer {
 public:
  RunningServer() = default;
  explicit RunningServer(std::shared_ptr<const http::RouteTable> routes, http::Deadlines deadlines = {}) {
    port_ = add(std::move(routes), deadlines);
    start();
  }
  // stop() gives the servers up to five seconds to end on their own before io_.stop() abandons
  // whatever work is left; the threads are joined last so none of them still runs handlers that
  // touch members being destroyed.
  ~RunningServer() {
    stop();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  // Binds a listener for the routes; call before start(). Returns its port.
  unsigned short add(std::shared_ptr<const http::RouteTable> routes, http::Deadlines deadlines = {}) {
    // Port 0 makes the system pick a free port, which is read back through local_endpoint() below.
    auto acceptor = http::bind_listener(io_, {boost::asio::ip::make_address("127.0.0.1"), 0});
    servers_.push_back(std::make_unique<http::Server>(std::move(*acceptor), std::move(routes),
                                                      http::ConnectionPlacement{}, deadlines));
    return servers_.back()->local_endpoint().port();
  }

  // Asks the servers to stop and waits up to `limit` for them to finish; true when they did.
  bool stop(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    stopping_ = true;
    auto until = std::chrono::steady_clock::now() + limit;
    // This polls rather than blocks because finished_ is raised from io_context threads; with no
    // servers the loop never runs and stop returns true at once, since 0 equals 0.
    while (finished_ < servers_.size() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return finished_ == servers_.size();
  }

  const http::Server& server(std::size_t i = 0) const { return *servers_.at(i); }

  void start(unsigned threads = 2) {
    namespace asio = boost::asio;
    for (auto& server : servers_) {
      asio::co_spawn(
          asio::make_strand(io_),
          server->serve([this]() -> asio::awaitable<void> {
            asio::steady_timer tick(co_await asio::this_coro::executor);
            while (!stopping_) {
              tick.expires_after(std::chrono::milliseconds(10));
              co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
            }
          }),
          [this](std::exception_ptr) { ++finished_; });
    }
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  unsigned short port() const { return port_; }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  std::atomic<bool> stopping_{false};
  std::vector<std::unique_ptr<http::Server>> servers_;
  unsigned short port_ = 0;
  std::atomic<std::size_t> finished_{0};
  std::vector<std::thread> threads_;
};

}  // namespace testing_support
