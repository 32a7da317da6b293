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
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/server.hpp"

namespace testing_support {

class RunningServer {
 public:
  RunningServer() = default;
  explicit RunningServer(std::shared_ptr<const http::RouteTable> routes) : RunningServer() {
    port_ = add(std::move(routes));
    start();
  }
  ~RunningServer() {
    stopping_ = true;
    for (int i = 0; i < 500 && finished_ < servers_.size(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  // Binds a listener for the routes; call before start(). Returns its port.
  unsigned short add(std::shared_ptr<const http::RouteTable> routes) {
    auto acceptor = http::bind_listener(io_, {boost::asio::ip::make_address("127.0.0.1"), 0});
    servers_.push_back(std::make_unique<http::Server>(std::move(*acceptor), std::move(routes)));
    return servers_.back()->local_endpoint().port();
  }

  void start(unsigned threads = 2) {
    namespace asio = boost::asio;
    for (auto& server : servers_) {
      asio::co_spawn(
          io_,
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
