#pragma once
// An http::Server on 127.0.0.1 with a port the system chose, served by its own
// io_context thread until the fixture is destroyed.

#include <memory>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/server.hpp"

namespace testing_support {

class RunningServer {
 public:
  explicit RunningServer(std::shared_ptr<const http::RouteTable> routes, unsigned threads = 2)
      : stop_(io_, boost::asio::steady_timer::time_point::max()) {
    namespace asio = boost::asio;
    auto acceptor = http::bind_listener(io_, {asio::ip::make_address("127.0.0.1"), 0});
    server_ = std::make_unique<http::Server>(std::move(*acceptor), std::move(routes));
    port_ = server_->local_endpoint().port();
    asio::co_spawn(
        io_,
        server_->serve([this]() -> asio::awaitable<void> {
          co_await stop_.async_wait(asio::as_tuple(asio::use_awaitable));
        }),
        [this](std::exception_ptr) { finished_ = true; });
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~RunningServer() {
    boost::asio::post(io_, [this] { stop_.cancel(); });
    for (int i = 0; i < 500 && !finished_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  unsigned short port() const { return port_; }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::steady_timer stop_;
  std::unique_ptr<http::Server> server_;
  unsigned short port_ = 0;
  std::atomic<bool> finished_{false};
  std::vector<std::thread> threads_;
};

}  // namespace testing_support
