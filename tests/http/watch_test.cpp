// A client that leaves while its handler works cancels the handler; one that only
// shut its sending side, or sent its next request early, is served in full.

#include <gtest/gtest.h>

#include "support/raw_http.hpp"
#include "support/running_server.hpp"
#include "test_routes.hpp"

namespace http::testing {
namespace {

using testing_support::RawClient;

enum class Then { Close, ShutSending, Nothing };

TEST(ClientWatch, LeavingCancelsTheHandlerHalfClosingDoesNot) {
  struct Case {
    const char* name;
    std::string sent;
    Then then;
    int cancelled;
    std::string received;  // everything, up to the close
  } cases[] = {
      {"leaves", get("/wait/60000"), Then::Close, 1, ""},
      {"shuts its sending side", get("/wait/1000"), Then::ShutSending, 0,
       "HTTP/1.1 102 Processing\r\n\r\n"
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nConnection: close\r\nContent-Length: 6\r\n\r\nwaited"},
      // An interim answer is not for HTTP/1.0 clients.
      {"shuts its sending side, HTTP/1.0", get("/wait/1000", "GET", "1.0"), Then::ShutSending, 0,
       "HTTP/1.0 200 OK\r\ncontent-type: text/plain\r\nContent-Length: 6\r\n\r\nwaited"},
      // Bytes of the next request are not a close.
      {"pipelines", get("/wait/1000") + "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", Then::Nothing, 0,
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nContent-Length: 6\r\n\r\nwaited"
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"},
  };
  for (const auto& c : cases) {
    auto seen = std::make_shared<Seen>();
    testing_support::RunningServer server(test_routes(seen));
    RawClient client(server.port());
    client.send(c.sent);
    ASSERT_TRUE(eventually([&] { return seen->started.load() == 1; })) << c.name;
    if (c.then == Then::Close) client.close();
    if (c.then == Then::ShutSending) client.shutdown_send();
    if (c.then != Then::Close) {
      EXPECT_EQ(client.read_to_close(5s), c.received) << c.name;
    }
    EXPECT_TRUE(eventually([&] { return seen->cancelled.load() + seen->finished.load() == 1; })) << c.name;
    EXPECT_EQ(seen->cancelled.load(), c.cancelled) << c.name;
  }
}

// Once a streamed answer has begun, a client that shut its sending side is probed
// through the body while the stream waits between two events: a closed socket answers
// with a reset, a half-closed client reads an event-stream comment it skips.
TEST(ClientWatch, AStreamWaitingBetweenEventsProbesThroughTheBody) {
  constexpr std::string_view kHead =
      "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    const char* target;
    Then then;
    int cancelled;
    std::string rest;  // after the first event, up to the close
  } cases[] = {
      {"leaves", "/events/60000/1", Then::Close, 1, ""},
      {"shuts its sending side", "/events/1000/1", Then::ShutSending, 0, "3\r\n:\n\n\r\n9\r\ndata: b\n\n\r\n0\r\n\r\n"},
      // Inside an item the body's format forbids anything of the server's.
      {"shuts its sending side, not at a boundary", "/events/1000/0", Then::ShutSending, 0,
       "9\r\ndata: b\n\n\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto seen = std::make_shared<Seen>();
    testing_support::RunningServer server(test_routes(seen));
    RawClient client(server.port());
    client.send(get(c.target));
    const std::string first = std::string(kHead) + "9\r\ndata: a\n\n\r\n";
    ASSERT_EQ(client.read_until("data: a\n\n\r\n", 5s), first) << c.name;
    ASSERT_TRUE(eventually([&] { return seen->started.load() == 1; })) << c.name;
    if (c.then == Then::Close) client.close();
    if (c.then == Then::ShutSending) {
      client.shutdown_send();
      EXPECT_EQ(client.read_to_close(5s), first + c.rest) << c.name;
    }
    EXPECT_TRUE(eventually([&] { return seen->cancelled.load() + seen->finished.load() == 1; })) << c.name;
    EXPECT_EQ(seen->cancelled.load(), c.cancelled) << c.name;
  }
}

}  // namespace
}  // namespace http::testing
