#pragma once
// Handlers that misbehave on purpose, behind one fallback route, and what the tests
// see of them: slow or endless or failing streams, long waits, unwritable heads.

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/route_table.hpp"

namespace http::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Seen {
  std::atomic<int> started{0};    // waits begun
  std::atomic<int> cancelled{0};  // waits cut short
  std::atomic<int> finished{0};   // waits that ran their course
  std::atomic<int> dropped{0};    // streams released before their end
};

// Waits `d` on the caller's executor; false when the wait was cancelled.
inline asio::awaitable<bool> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// `count` chunks, each after `gap`.
class SlowStream final : public runtime::ByteStream {
 public:
  SlowStream(int count, std::chrono::milliseconds gap) : left_(count), gap_(gap) {}
  asio::awaitable<runtime::StreamItem> next() override {
    if (left_ == 0) co_return runtime::StreamItem::end();
    --left_;
    co_await sleep_for(gap_);
    co_return runtime::StreamItem::chunk("tick\n");
  }

 private:
  int left_;
  std::chrono::milliseconds gap_;
};

// 64 KiB chunks for ever, every one ready at once.
class EndlessStream final : public runtime::ByteStream {
 public:
  explicit EndlessStream(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  ~EndlessStream() override { ++seen_->dropped; }
  std::optional<runtime::StreamItem> poll() override { return runtime::StreamItem::chunk(std::string(64 * 1024, 'x')); }
  asio::awaitable<runtime::StreamItem> next() override { co_return *poll(); }

 private:
  std::shared_ptr<Seen> seen_;
};

// One chunk, then a throw.
class ThrowingStream final : public runtime::ByteStream {
 public:
  asio::awaitable<runtime::StreamItem> next() override {
    if (sent_) throw std::runtime_error("stream broke");
    sent_ = true;
    co_return runtime::StreamItem::chunk("first\n");
  }

 private:
  bool sent_ = false;
};

// One event, then a wait of `gap`, then a second event; at a boundary or not, as told.
class PausedEvents final : public runtime::ByteStream {
 public:
  PausedEvents(std::shared_ptr<Seen> seen, std::chrono::milliseconds gap, bool boundary)
      : seen_(std::move(seen)), gap_(gap), boundary_(boundary) {}
  bool at_boundary() const noexcept override { return boundary_; }
  asio::awaitable<runtime::StreamItem> next() override {
    ++sent_;
    if (sent_ == 1) co_return runtime::StreamItem::chunk("data: a\n\n");
    if (sent_ > 2) co_return runtime::StreamItem::end();
    ++seen_->started;
    const bool waited = co_await sleep_for(gap_);
    if (!waited) {
      ++seen_->cancelled;
      co_return runtime::StreamItem::end();
    }
    ++seen_->finished;
    co_return runtime::StreamItem::chunk("data: b\n\n");
  }

 private:
  std::shared_ptr<Seen> seen_;
  std::chrono::milliseconds gap_;
  bool boundary_;
  int sent_ = 0;
};

inline Response text(unsigned status, std::string body) { return Response::with_body(status, "text/plain", std::move(body)); }

// Paths: /ok; /wait/<ms> (answers "waited" unless cancelled); /slow (three chunks 400 ms
// apart); /endless; /throws; /huge-header; /stream/<status> (a stream with framing
// fields of its own and one field that cannot be written); /events/<ms>/<0|1> (two
// events <ms> apart, with an idle probe, the pause at a boundary or not).
inline std::shared_ptr<const RouteTable> test_routes(std::shared_ptr<Seen> seen) {
  auto routes = std::make_shared<RouteTable>();
  routes->fallback(
      [seen](Request req) -> asio::awaitable<Response> {
        std::string path(req.path());
        if (path == "/ok") co_return text(200, "ok");
        if (path.starts_with("/wait/")) {
          ++seen->started;
          if (!co_await sleep_for(std::chrono::milliseconds(std::stoi(path.substr(6))))) {
            ++seen->cancelled;
            co_return text(503, "cut");
          }
          ++seen->finished;
          co_return text(200, "waited");
        }
        Response r;
        if (path == "/slow") r.stream = std::make_unique<SlowStream>(3, 400ms);
        if (path == "/endless") r.stream = std::make_unique<EndlessStream>(seen);
        if (path == "/throws") r.stream = std::make_unique<ThrowingStream>();
        if (path == "/huge-header") r.headers.add("x-huge", std::string(70000, 'h'));
        if (path.starts_with("/events/")) {  // /events/<gap ms>/<1: at a boundary between events>
          const auto slash = path.find('/', 8);
          r.headers.add("content-type", "text/event-stream");
          r.stream = std::make_unique<PausedEvents>(seen, std::chrono::milliseconds(std::stoi(path.substr(8, slash - 8))),
                                                    path.substr(slash + 1) == "1");
          r.idle_probe = ":\n\n";
        }
        if (path.starts_with("/stream/")) {
          r.status = static_cast<unsigned>(std::stoi(path.substr(8)));
          r.headers.add("content-type", "text/plain");
          r.headers.add("content-length", "5");
          r.headers.add("transfer-encoding", "gzip");
          r.headers.add("x-split", "a\r\nx-injected: 1");
          r.stream = std::make_unique<SlowStream>(1, 1ms);
        }
        co_return r;
      },
      1024 * 1024);
  return routes;
}

// Polls `done` until it holds or `limit` passes.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

inline std::string get(std::string_view target, std::string_view method = "GET", std::string_view version = "1.1") {
  return std::string(method) + " " + std::string(target) + " HTTP/" + std::string(version) + "\r\nHost: x\r\n\r\n";
}

}  // namespace http::testing
