#pragma once
// An upstream client on a four-thread io_context, talking to a fake upstream.

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/fake_upstream.hpp"
#include "upstream/client.hpp"
#include "upstream/read_all.hpp"

namespace upstream_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::FakeResponse;
using testing_support::FakeUpstream;

// use_future needs a default-constructible result.
template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> aw) {
  co_return co_await std::move(aw);
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// How many of the spawned calls gave true; polls, so as not to block the io_context
// thread the caller runs on.
inline asio::awaitable<int> count_true(std::vector<std::future<bool>> calls) {
  int ok = 0;
  for (auto& f : calls) {
    while (f.wait_for(0s) != std::future_status::ready) co_await sleep_for(5ms);
    ok += f.get() ? 1 : 0;
  }
  co_return ok;
}

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ClientTest() override {
    client_.reset();
    work_.reset();
    if (!io_.stopped()) {
      // Let posted clean-ups (cancelled transfers) run before the threads go.
      std::this_thread::sleep_for(20ms);
    }
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  upstream::Client& client() {
    if (!client_) client_ = make_client({});
    return *client_;
  }

  upstream::Client make_client(upstream::ClientOptions opts) {
    auto c = upstream::Client::create(io_, opts);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }

  // Runs a coroutine on the io_context and waits for its result.
  template <class T>
  T run(asio::awaitable<T> aw, std::chrono::seconds limit = 20s) {
    auto fut = asio::co_spawn(io_, optional_of(std::move(aw)), asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish in time";
      std::abort();
    }
    return std::move(*fut.get());
  }

  util::Result<upstream::Response, upstream::Error> send(upstream::Request req) {
    return run(client().send(std::move(req)));
  }

  // Sends and reads the whole body; the status and the body text.
  std::pair<std::uint16_t, std::string> fetch(upstream::Request req) {
    return run([](upstream::Client c, upstream::Request r) -> asio::awaitable<std::pair<std::uint16_t, std::string>> {
      auto resp = co_await c.send(std::move(r));
      if (!resp) co_return std::pair<std::uint16_t, std::string>{0, resp.error().message};
      auto body = co_await upstream::read_all(*resp->body);
      std::string text = body ? *body : "<error> " + body.error().message;
      co_return std::pair<std::uint16_t, std::string>{resp->status, std::move(text)};
    }(client(), std::move(req)));
  }

  asio::io_context io_{4};
  FakeUpstream upstream_;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::optional<upstream::Client> client_;
};

inline upstream::Request post(std::string url, std::string body = {}) {
  return upstream::Request{"POST", std::move(url), {}, std::move(body)};
}

}  // namespace upstream_test
