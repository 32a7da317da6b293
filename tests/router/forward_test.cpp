// forward_to_upstream driven directly, for what the server cannot show yet: the
// handler cancelled while the upstream head is awaited.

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

}  // namespace
