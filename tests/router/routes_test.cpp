// The routers served by the real HTTP server on a loopback port.

#include <gtest/gtest.h>

#include "router/router.hpp"
#include "support/raw_http.hpp"
#include "support/test_app.hpp"

namespace {

using testing_support::body_of;
using testing_support::header_of;
using testing_support::raw_exchange;
using testing_support::status_of;

class ApiRouter : public ::testing::Test {
 protected:
  // A default config is enough here; only routes that answer without an upstream are used.
  ApiRouter() : app_(config::Config{}) {}
  std::string send(std::string_view req) { return raw_exchange(app_.api_port(), req); }
  testing_support::TestApp app_;
};

constexpr std::string_view kHealthBody = R"({"status":"ok","service":"quorvanel-proxy"})";

TEST_F(ApiRouter, HealthAnswersTheFixedDocument) {
  auto r = send("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_of(r), 200);
  EXPECT_EQ(header_of(r, "content-type"), "application/json");
  EXPECT_EQ(body_of(r), kHealthBody);
  // The length is pinned so that the HEAD test can expect a Content-Length of "43".
  EXPECT_EQ(kHealthBody.size(), 43u);
}

TEST_F(ApiRouter, HeadRunsTheGetHandlerWithoutBody) {
  auto r = send("HEAD /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_of(r), 200);
  // HEAD keeps the Content-Length the GET handler would send, but no body bytes follow.
  EXPECT_EQ(header_of(r, "content-length"), "43");
  EXPECT_EQ(body_of(r), "");
}

TEST_F(ApiRouter, WrongMethodGets405WithAllow) {
  auto r = send("POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  EXPECT_EQ(status_of(r), 405);
  EXPECT_EQ(header_of(r, "allow"), "GET,HEAD");
  EXPECT_EQ(body_of(r), "");
}

TEST_F(ApiRouter, KeepAliveAndHttp10) {
  auto r = send(
      "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /healthz?probe=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::size_t first = r.find(kHealthBody);
  ASSERT_NE(first, std::string::npos) << r;
  EXPECT_NE(r.find(kHealthBody, first + 1), std::string::npos) << r;

  // An HTTP/1.0 request with no Host is accepted and answered with a 1.0 status line.
  auto old = send("GET /healthz HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(old.starts_with("HTTP/1.0 200")) << old;
  EXPECT_EQ(body_of(old), kHealthBody);
}

TEST_F(ApiRouter, BadInputNeverStopsTheServer) {
  EXPECT_EQ(status_of(send("NOT A REQUEST\r\n\r\n")), 400);
  // A 200 KiB header field is past the head limit and gets 400.
  std::string huge = "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(200 * 1024, 'a') + "\r\n\r\n";
  EXPECT_EQ(status_of(send(huge)), 400);
  // The HTTP/2 preface is refused: the connection closes without an answer.
  EXPECT_EQ(send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"), "");
  // The server still answers after every bad input above.
  EXPECT_EQ(status_of(send("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), 200);
}

TEST(TelemetryRouter, UnknownPathsGetBare404) {
  testing_support::TestApp app{config::Config{}};
  // The telemetry listener serves none of the API routes, not even health.
  for (const char* path : {"/healthz", "/nothing", "/v1/models"}) {
    auto r = raw_exchange(app.telemetry_port(), std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_of(r), 404) << path;
    EXPECT_EQ(body_of(r), "") << path;
  }
}

}  // namespace

namespace {

TEST(ApiRoutes, MethodsAndPathsOfTheProxyListener) {
  testing_support::TestApp app{config::Config{}};
  // The chat route takes only POST and lists it in Allow. /metrics is not served on the API port.
  auto get_chat = raw_exchange(app.api_port(), "GET /v1/chat/completions HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_of(get_chat), 405);
  EXPECT_EQ(header_of(get_chat, "allow"), "POST");
  auto get_messages = raw_exchange(app.api_port(), "PUT /v1/messages HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_of(get_messages), 405);
  auto metrics = raw_exchange(app.api_port(), "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_of(metrics), 404);
  EXPECT_EQ(body_of(metrics), "");
}

}  // namespace
