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
      {"shuts its sending side", get("/wait/300"), Then::ShutSending, 0,
       "HTTP/1.1 102 Processing\r\n\r\n"
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nConnection: close\r\nContent-Length: 6\r\n\r\nwaited"},
      // An interim answer is not for HTTP/1.0 clients.
      {"shuts its sending side, HTTP/1.0", get("/wait/300", "GET", "1.0"), Then::ShutSending, 0,
       "HTTP/1.0 200 OK\r\ncontent-type: text/plain\r\nContent-Length: 6\r\n\r\nwaited"},
      // Bytes of the next request are not a close.
      {"pipelines", get("/wait/300") + "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", Then::Nothing, 0,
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

}  // namespace
}  // namespace http::testing
