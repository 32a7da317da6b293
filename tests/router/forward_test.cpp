// forward_to_upstream driven directly, for what the server cannot show yet: the
// handler cancelled while the upstream head is awaited, and answers held whole under a
// limit small enough to test.

#include "router/forward.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "support/fake_upstream.hpp"
#include "support/test_app.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::FakeResponse;
using testing_support::FakeUpstream;

TEST(Forward, ClientLeavingWhileTheHeadIsAwaitedEndsTheCallUncounted) {
  for (bool stream : {true, false}) {
    FakeUpstream upstream;
    FakeUpstream fallback;
    config::Config cfg;
    cfg.upstream_url = upstream.url();
    cfg.fallback_url = fallback.url();  // a failed first call would be retried there
    testing_support::TestApp app(cfg, 5s);
    FakeResponse hang;
    hang.hang = true;
    upstream.push(hang);

    auto state = std::make_shared<const router::AppState>(app.state());
    const http::Headers headers;
    router::handlers::ForwardRequest request{R"({"model":"m"})", "", "m", util::MonoClock::now(),
                                             "/v1/chat/completions", "openai", nullptr, stream, false, ""};
    boost::asio::io_context io;
    boost::asio::cancellation_signal leave;
    bool finished = false;
    // As the server runs its handlers: a cancelled wait reports an error, it does not throw.
    auto handler = [&]() -> boost::asio::awaitable<http::Response> {
      co_await boost::asio::this_coro::throw_if_cancelled(false);
      co_return co_await router::handlers::forward_to_upstream(std::move(request), state, headers);
    };
    boost::asio::co_spawn(io, handler(),
                          boost::asio::bind_cancellation_slot(leave.slot(), [&](std::exception_ptr e, http::Response) {
                            finished = !e;
                          }));
    std::thread runner([&] { io.run(); });
    const bool asked = upstream.wait_for_requests(1, 2s);
    boost::asio::post(io, [&] { leave.emit(boost::asio::cancellation_type::terminal); });
    runner.join();
    ASSERT_TRUE(asked);
    EXPECT_TRUE(finished);
    EXPECT_TRUE(upstream.wait_for_closed(1, 2s));
    EXPECT_TRUE(fallback.requests().empty());
    const std::string text = app.metrics().gather_to_string();
    EXPECT_EQ(text.find("palvo_errors_total{"), std::string::npos) << text;
    // A streamed request is recorded once, as when its body is dropped.
    EXPECT_EQ(text.find("palvo_requests_total{provider=\"openai\",route=\"/v1/chat/completions\",stream=\"true\"} 1") !=
                  std::string::npos,
              stream);
    EXPECT_EQ(text.find("stream=\"false\""), std::string::npos);
  }
}

// Runs forward_to_upstream to its answer.
http::Response forward(std::shared_ptr<const router::AppState> state, bool stream) {
  const http::Headers headers;
  router::handlers::ForwardRequest request{R"({"model":"m"})", "", "m", util::MonoClock::now(),
                                           "/v1/chat/completions", "openai", nullptr, stream, false, ""};
  boost::asio::io_context io;
  http::Response out;
  boost::asio::co_spawn(io, router::handlers::forward_to_upstream(std::move(request), state, headers),
                        [&](std::exception_ptr, http::Response r) { out = std::move(r); });
  io.run();
  return out;
}

// Bodies read whole are held up to a limit: past it the call ends and the client gets a
// 502, whatever the upstream's status; up to it the answer is relayed as before.
TEST(Forward, AnswersTooLargeToHoldEndTheCall) {
  constexpr std::size_t kLimit = 64 * 1024;
  const std::string at_limit(kLimit, 'a');
  const std::string beyond(8 * 1024 * 1024, 'b');
  struct Case {
    const char* name;
    bool stream;
    unsigned status;
    const std::string& body;
    unsigned expected;
  } cases[] = {
      {"buffered answer", false, 200, beyond, 502},
      {"buffered error body", false, 500, beyond, 502},
      {"error body of a streamed request", true, 400, beyond, 502},
      {"buffered answer at the limit", false, 200, at_limit, 200},
      {"error body at the limit", true, 500, at_limit, 500},
  };
  for (const auto& c : cases) {
    FakeUpstream upstream;
    config::Config cfg;
    cfg.upstream_url = upstream.url();
    testing_support::TestApp app(cfg);
    FakeResponse answer;
    answer.status = c.status;
    for (std::size_t at = 0; at < c.body.size(); at += 1024 * 1024) {
      answer.piece(c.body.substr(at, 1024 * 1024));
    }
    upstream.push(answer);
    router::AppState held = app.state();
    held.max_held_body = kLimit;

    http::Response r = forward(std::make_shared<const router::AppState>(held), c.stream);
    EXPECT_EQ(r.status, c.expected) << c.name;
    if (c.expected == 502) {
      EXPECT_NE(r.body.find("\"title\":\"Upstream Error\""), std::string::npos)
          << c.name << ": " << r.body.substr(0, 200);
      EXPECT_TRUE(upstream.wait_for_closed(1, 5s)) << c.name << ": the upstream call goes on";
      const std::string text = app.metrics().gather_to_string();
      const std::string counted = "palvo_errors_total{error_class=\"upstream\",provider=\"openai\"} 1";
      EXPECT_NE(text.find(counted), std::string::npos) << c.name << "\n" << text;
    } else {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
  }
}

// A first answer to be retried elsewhere is drained to keep its connection; one too
// large to hold is dropped instead, and the retry goes ahead.
TEST(Forward, ARetriedAnswerTooLargeToHoldIsDropped) {
  FakeUpstream upstream;
  FakeUpstream fallback;
  config::Config cfg;
  cfg.upstream_url = upstream.url();
  cfg.fallback_url = fallback.url();
  testing_support::TestApp app(cfg);
  upstream.push(FakeResponse::with_body(503, std::string(1024 * 1024, 'x')));
  fallback.push(FakeResponse::with_body(200, R"({"id":"ok"})"));
  router::AppState held = app.state();
  held.max_held_body = 64 * 1024;

  http::Response r = forward(std::make_shared<const router::AppState>(held), false);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"id":"ok"})");
  EXPECT_TRUE(upstream.wait_for_closed(1, 5s));
}

}  // namespace
