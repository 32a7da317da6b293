// Requests whose framing two parsers could read two ways never reach the upstream:
// the proxy answers them itself and closes the connection.

#include <gtest/gtest.h>

#include "support/fake_upstream.hpp"
#include "support/raw_http.hpp"
#include "support/test_app.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::body_of;
using testing_support::FakeUpstream;
using testing_support::RawClient;
using testing_support::status_of;

// upstream_ is declared before app_, so it is built first and its URL is ready when the lambda
// fills in app_'s config.
class Framing : public ::testing::Test {
 protected:
  Framing() : app_([this] {
    config::Config c;
    c.upstream_url = upstream_.url();
    return c;
  }()) {}
  FakeUpstream upstream_;
  testing_support::TestApp app_;
};

// A complete second request that would reach the upstream on its own if the proxy took the first
// request to end at its headers.
constexpr std::string_view kSmuggled = "GET /v1/smuggled HTTP/1.1\r\nHost: x\r\n\r\n";

TEST_F(Framing, DoubtfulRequestsAreRefusedAndTheConnectionClosed) {
  // Each case must get its status and then a closed connection: 501 for a coding the proxy knows
  // but does not implement, 400 for the rest.
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"unknown coding carrying a request",
       "POST /v1/a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n" + std::string(kSmuggled), 400},
      {"chunked not last", "POST /v1/a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       400},
      {"coding beside a length", "POST /v1/a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\nContent-Length: 3\r\n\r\nabc",
       400},
      {"length beside chunked", "POST /v1/a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc",
       400},
      {"chunked twice", "POST /v1/a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"a coding not implemented", "POST /v1/a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"a coding in HTTP/1.0", "POST /v1/a HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
      {"two lengths", "POST /v1/a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"a list of two lengths", "POST /v1/a HTTP/1.1\r\nHost: x\r\nContent-Length: 3, 4\r\n\r\nabcd", 400},
      {"a folded length", "POST /v1/a HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n 3\r\n\r\nabc", 400},
      {"a folded field", "GET /v1/a HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n\tmore\r\n\r\n", 400},
      {"blank before the colon", "GET /v1/a HTTP/1.1\r\nHost : x\r\n\r\n", 400},
      {"no host", "GET /v1/a HTTP/1.1\r\nAccept: */*\r\n\r\n", 400},
      {"two hosts", "GET /v1/a HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"a long method", std::string(10 * 1024, 'G') + " /v1/a HTTP/1.1\r\nHost: x\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    // A new connection for each case, since the proxy closes each one after refusing it.
    RawClient client(app_.api_port());
    client.send(c.request);
    std::string r = client.read_to_close(5s);
    EXPECT_EQ(status_of(r), c.status) << c.name;
    EXPECT_TRUE(client.closed()) << c.name;
  }
  // No case, not even the trailing request in the first one, may have reached the upstream.
  EXPECT_TRUE(upstream_.requests().empty());
}

TEST_F(Framing, SoundFramingStillTravels) {
  // Accepted framings: chunked in any letter case, a length list that repeats one value, and
  // HTTP/1.0 without a Host header.
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"chunked, any case", "POST /v1/a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n1\r\na\r\n2\r\nbc\r\n0\r\n\r\n"},
      {"one length said twice", "POST /v1/a HTTP/1.1\r\nHost: x\r\nContent-Length: 3, 3\r\n\r\nabc"},
      {"HTTP/1.0 without a host", "POST /v1/a HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc"},
  };
  for (const auto& c : cases) {
    // One canned answer per case, consumed in order by the upstream.
    upstream_.push(testing_support::FakeResponse::with_body(200, "fine"));
    RawClient client(app_.api_port());
    client.send(c.request);
    // Reads only until the body text shows up, without waiting for the connection to close.
    std::string r = client.read_until("fine", 5s);
    EXPECT_EQ(status_of(r), 200) << c.name;
    // The pass-through relays as it reads: chunked on HTTP/1.1, until the close on HTTP/1.0.
    EXPECT_NE(body_of(r).find("fine"), std::string::npos) << c.name;
  }
  auto got = upstream_.requests();
  ASSERT_EQ(got.size(), 3u);
  // Whether sent chunked or by length, each request must reach the upstream with the decoded body
  // "abc".
  for (const auto& req : got) EXPECT_EQ(req.body, "abc");
}

}  // namespace
