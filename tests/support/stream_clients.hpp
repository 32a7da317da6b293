#pragma once
// Many streamed chat requests at once against a proxy on loopback, each from its own
// client, and a fake upstream answer that names the client it answers: a stream that
// reaches the wrong client, or arrives cut, shows in what that client read.

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/fake_upstream.hpp"
#include "support/raw_http.hpp"

// GCC 12 with the sanitizers at -O1 takes a coroutine frame's own operator delete
// for a mismatched one.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace testing_support {

inline constexpr std::string_view kBootstrapComment = ": quorvanel bootstrap stream\n\n";

// The streamed request of client `id`; `keep_alive` leaves the connection open after it.
inline std::string client_stream_request(int id, bool keep_alive = false) {
  std::string body = R"({"model":"m1","stream":true,"messages":[{"role":"user","content":"client )" +
                     std::to_string(id) + R"("}]})";
  std::string r = json_post("/v1/chat/completions", body);
  if (keep_alive) r.erase(r.find("Connection: close\r\n"), 19);
  return r;
}

// The client id a request of client_stream_request carries; -1 when there is none.
inline int client_of(const ReceivedRequest& r) {
  auto at = r.body.find("client ");
  return at == std::string::npos ? -1 : std::stoi(r.body.substr(at + 7));
}

// The `k`-th event of the answer to client `id`, and the whole stream the client should read.
inline std::string client_event(int id, int k) {
  return "data: {\"client\":" + std::to_string(id) + ",\"k\":" + std::to_string(k) + "}\n\n";
}
inline std::string client_stream_body(int id, int events) {
  std::string out(kBootstrapComment);
  for (int k = 0; k < events; ++k) out += client_event(id, k);
  return out + "data: [DONE]\n\n";
}

// An answer of `events` events for the client of the request, `gap` apart; with a gate,
// the events after the first wait for it to open.
inline FakeResponse client_stream_answer(const ReceivedRequest& r, int events, std::chrono::milliseconds gap,
                                         std::shared_ptr<Gate> gate = nullptr) {
  const int id = client_of(r);
  FakeResponse answer;
  answer.header("content-type", "text/event-stream");
  answer.framing = FakeResponse::Framing::Chunked;
  for (int k = 0; k < events; ++k) {
    if (k == 1 && gate) answer.piece_after(gate, client_event(id, k));
    else answer.piece(client_event(id, k), gap);
  }
  answer.piece("data: [DONE]\n\n", gap);
  return answer;
}

// What a client read of one answer: the whole stream meant for it, ended properly.
inline bool whole_client_stream(std::string_view response, int id, int events) {
  if (status_of(response) != 200) return false;
  const std::string body = body_of(response);
  return chunked_complete(body) && dechunk(body) == client_stream_body(id, events);
}

namespace detail {

namespace asio = boost::asio;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Runs `spawn(io)` for its coroutines on `threads` threads until they are all done. Each
// coroutine goes on a strand of its own: a wait raced against another must not be
// cancelled from a second thread.
template <class Spawn>
void run_on_threads(unsigned threads, Spawn spawn) {
  asio::io_context io;
  spawn(io);
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  for (auto& t : pool) t.join();
}

}  // namespace detail

struct StreamClient {
  std::string request;
  // Filled in by run_stream_clients.
  std::string response;  // every byte read
  bool reached_first_event = false;
};

// Runs every client at once, each on its own connection until the proxy closes it,
// for at most `limit` in all. `started` counts clients that read their first event.
inline void run_stream_clients(unsigned short port, std::vector<StreamClient>& clients,
                               std::atomic<int>& started,
                               std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  using namespace asio::experimental::awaitable_operators;
  using detail::kTuple;
  const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  const auto until = std::chrono::steady_clock::now() + limit;

  auto one = [&](StreamClient& c) -> asio::awaitable<void> {
    tcp::socket s(co_await asio::this_coro::executor);
    if (auto [ec] = co_await s.async_connect(to, kTuple); ec) co_return;
    if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(c.request), kTuple); ec) co_return;
    char buf[16384];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      c.response.append(buf, n);
      if (ec) co_return;
      const auto head_end = c.response.find("\r\n\r\n");
      if (!c.reached_first_event && head_end != std::string::npos &&
          c.response.find("data: ", head_end) != std::string::npos) {
        c.reached_first_event = true;
        ++started;
      }
    }
  };
  auto bounded = [&](StreamClient& c) -> asio::awaitable<void> {
    asio::steady_timer deadline(co_await asio::this_coro::executor, until);
    co_await (one(c) || deadline.async_wait(kTuple));
  };
  detail::run_on_threads(4, [&](asio::io_context& io) {
    for (auto& c : clients) asio::co_spawn(asio::make_strand(io), bounded(c), asio::detached);
  });
}

struct KeepAliveOutcome {
  int whole = 0;  // answers of clients that stayed, read whole
  int left = 0;   // answers a client left
  std::vector<std::string> broken;  // the other answers, as read
};

// `clients` clients, each sending `requests` streamed requests one after another on a
// keep-alive connection; before each, a draw decides whether the client leaves it (one
// in `leave_one_in`) and when: at any point up to `leave_within` after sending,
// before the answer's head as well as in its middle. A client that left opens a new
// connection for its next request. Every answer a client stayed for is checked.
inline KeepAliveOutcome run_keep_alive_clients(unsigned short port, int clients, int requests, int events,
                                               int leave_one_in, std::chrono::microseconds leave_within) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  using namespace asio::experimental::awaitable_operators;
  using detail::kTuple;
  const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  KeepAliveOutcome out;
  std::mutex mu;

  auto client = [&](int cid) -> asio::awaitable<void> {
    std::mt19937 draw(static_cast<unsigned>(cid));
    std::optional<tcp::socket> s;
    for (int r = 0; r < requests; ++r) {
      const int id = cid * requests + r;
      const bool leave = draw() % static_cast<unsigned>(leave_one_in) == 0;
      const auto within = static_cast<unsigned>(leave_within.count());
      const auto leave_after = std::chrono::microseconds(draw() % within);
      if (!s) {
        s.emplace(co_await asio::this_coro::executor);
        if (auto [ec] = co_await s->async_connect(to, kTuple); ec) {
          std::lock_guard lock(mu);
          out.broken.push_back("connect: " + ec.message());
          s.reset();
          continue;
        }
      }
      const std::string request = client_stream_request(id, true);
      std::string response;
      bool ended = false;
      auto read_answer = [&]() -> asio::awaitable<void> {
        if (auto [ec, n] = co_await asio::async_write(*s, asio::buffer(request), kTuple); ec) co_return;
        char buf[16384];
        for (;;) {
          auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), kTuple);
          response.append(buf, n);
          if (ec) co_return;
          if (response.find("\r\n\r\n") != std::string::npos && response.ends_with("\r\n0\r\n\r\n")) {
            ended = true;
            co_return;
          }
        }
      };
      if (leave) {
        asio::steady_timer leave_timer(co_await asio::this_coro::executor, leave_after);
        co_await (read_answer() || leave_timer.async_wait(kTuple));
      } else {
        co_await read_answer();
      }
      std::lock_guard lock(mu);
      if (leave && !ended) {
        ++out.left;
        s.reset();
      } else if (ended && whole_client_stream(response, id, events)) {
        ++out.whole;
      } else {
        out.broken.push_back(response);
        s.reset();
      }
    }
  };
  detail::run_on_threads(4, [&](asio::io_context& io) {
    for (int i = 0; i < clients; ++i) asio::co_spawn(asio::make_strand(io), client(i), asio::detached);
  });
  return out;
}

}  // namespace testing_support
