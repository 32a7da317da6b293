// The pass-through: other "/v1/" requests relayed one for one to the main upstream.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "router/passthrough.hpp"
#include "support/fake_upstream.hpp"
#include "support/log_capture.hpp"
#include "support/raw_http.hpp"
#include "support/test_app.hpp"

namespace {

using testing_support::body_of;
using testing_support::FakeResponse;
using testing_support::FakeUpstream;
using testing_support::header_of;
using testing_support::raw_exchange;
using testing_support::status_of;

std::string request(std::string_view method, std::string_view target, std::string_view body = "") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\nAuthorization: Bearer k\r\nX-Other: y\r\n\r\n" +
         std::string(body);
}

class Passthrough : public ::testing::Test {
 protected:
  Passthrough() : app_([this] {
    config::Config c;
    c.upstream_url = upstream_.url() + "//";
    return c;
  }()) {}
  std::string send(std::string_view raw) { return raw_exchange(app_.api_port(), raw); }
  FakeUpstream upstream_;
  testing_support::TestApp app_;
};

TEST_F(Passthrough, RelaysMethodTargetBodyAndHeaders) {
  upstream_.push(FakeResponse::with_body(207, "multi")
                     .header("set-cookie", "a=1")
                     .header("x-one", "1")
                     .header("set-cookie", "b=2")
                     .header("content-type", "application/x-thing")
                     .header("connection", "keep-alive")
                     .header("keep-alive", "timeout=5"));
  auto r = send(request("PROPFIND", "/v1/models?limit=5&x=%20", "hello"));
  EXPECT_EQ(status_of(r), 207);
  EXPECT_EQ(body_of(r), "multi");
  EXPECT_EQ(header_of(r, "content-type"), "application/x-thing");
  EXPECT_EQ(header_of(r, "keep-alive"), "");
  EXPECT_EQ(header_of(r, "content-length"), "5");  // the server's own count
  EXPECT_NE(r.find("set-cookie: a=1\r\nset-cookie: b=2\r\n"), std::string::npos) << r;
  auto got = upstream_.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "PROPFIND");
  EXPECT_EQ(got[0].target, "/v1/models?limit=5&x=%20");
  EXPECT_EQ(got[0].body, "hello");
  EXPECT_EQ(got[0].header("authorization"), "Bearer k");
  EXPECT_EQ(got[0].count("x-other"), 0u);
}

TEST_F(Passthrough, GetWithBodyAndHead) {
  upstream_.push(FakeResponse::with_body(200, "got"));
  auto r = send(request("GET", "/v1/files", "abc"));
  EXPECT_EQ(body_of(r), "got");
  EXPECT_EQ(upstream_.requests().at(0).body, "abc");
  upstream_.push(FakeResponse::with_body(200, "ignored"));
  auto head = send(request("HEAD", "/v1/files"));
  EXPECT_EQ(status_of(head), 200);
  EXPECT_EQ(upstream_.requests().at(1).method, "HEAD");
}

TEST_F(Passthrough, PathsOutsideV1AreNotForwarded) {
  for (const char* target : {"/v2/models", "/v1", "/v1x/models", "/V1/models", "/v1/../admin", "/v1/%2e%2E/admin",
                             "/v1/./../admin"}) {
    auto r = send(request("GET", target));
    EXPECT_EQ(status_of(r), 404) << target;
    EXPECT_EQ(body_of(r), "") << target;
  }
  EXPECT_TRUE(upstream_.requests().empty());
  // Dot segments that stay under /v1/ still travel, as written.
  upstream_.push(FakeResponse::with_body(200, "ok"));
  EXPECT_EQ(status_of(send(request("GET", "/v1/a/../models"))), 200);
  // A chat path with a trailing slash is not the chat route.
  upstream_.push(FakeResponse::with_body(200, "fwd"));
  EXPECT_EQ(body_of(send(request("POST", "/v1/chat/completions/", "{}"))), "fwd");
  // An absolute-form target forwards its path and query only.
  upstream_.push(FakeResponse::with_body(200, "abs"));
  EXPECT_EQ(body_of(send(request("GET", "http://elsewhere.test/v1/models?q=1"))), "abs");
  EXPECT_EQ(upstream_.requests().back().target, "/v1/models?q=1");
}

TEST_F(Passthrough, OversizedBodyIsReadFirst) {
  std::string big(12 * 1024 * 1024, 'x');
  auto r = send(request("POST", "/v2/x", big));
  EXPECT_EQ(status_of(r), 400);
  auto doc = nlohmann::json::parse(body_of(r));
  EXPECT_EQ(doc["title"], "Invalid Request");
  EXPECT_EQ(doc["detail"], "read body: length limit exceeded");
  std::string exact(10 * 1024 * 1024, 'x');
  upstream_.push(FakeResponse::with_body(200, "ok"));
  EXPECT_EQ(status_of(send(request("POST", "/v1/upload", exact))), 200);
  EXPECT_EQ(upstream_.requests().at(0).body.size(), exact.size());
}

TEST(PassthroughFailures, UnreachableAndTimeoutAreLoggedOnce) {
  testing_support::LogCapture logs("error");
  config::Config c;
  c.upstream_url = "http://127.0.0.1:1";
  testing_support::TestApp app(c);
  auto r = raw_exchange(app.api_port(), request("GET", "/v1/models"));
  EXPECT_EQ(status_of(r), 502);
  auto doc = nlohmann::json::parse(body_of(r));
  EXPECT_EQ(doc["title"], "Upstream Error");
  EXPECT_EQ(doc["detail"], "upstream unavailable");
  auto events = logs.with_message("passthrough upstream error");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["target"], "palvo_proxy::router::handlers");
  EXPECT_FALSE(std::string(events[0]["fields"]["error"]).empty());

  FakeUpstream hanging;
  FakeResponse hang;
  hang.hang = true;
  hanging.push(hang);
  config::Config t;
  t.upstream_url = hanging.url();
  testing_support::TestApp slow(t, std::chrono::milliseconds(200));
  auto timeout = raw_exchange(slow.api_port(), request("GET", "/v1/models"));
  EXPECT_EQ(status_of(timeout), 504);
  EXPECT_EQ(nlohmann::json::parse(body_of(timeout))["detail"], "upstream timeout");
  EXPECT_EQ(logs.with_message("passthrough upstream timeout").size(), 1u);
}

TEST(PassthroughPaths, OriginFormAndDotSegments) {
  using router::handlers::origin_form;
  using router::handlers::stays_under_v1;
  EXPECT_EQ(origin_form("/v1/x?q"), "/v1/x?q");
  EXPECT_EQ(origin_form("http://h:1/v1/x?q"), "/v1/x?q");
  EXPECT_EQ(origin_form("http://h?q"), "?q");
  EXPECT_EQ(origin_form("http://h"), "/");
  struct Case {
    const char* path;
    bool under;
  };
  for (auto c : std::initializer_list<Case>{{"/v1/models", true}, {"/v1/", true}, {"/v1/./x", true}, {"/v1/a/../b", true},
                                            {"/v1/..", false}, {"/v1/../v1/x", true}, {"/v1/%2e%2e/x", false},
                                            {"/v1/.%2E/x", false}, {"/v1/x/../../y", false}}) {
    EXPECT_EQ(stays_under_v1(c.path), c.under) << c.path;
  }
}

}  // namespace
