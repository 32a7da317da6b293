// A client that leaves while the upstream works stops the upstream call; one that
// only shut its sending side gets its whole answer.

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_upstream.hpp"
#include "support/raw_http.hpp"
#include "support/test_app.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::body_of;
using testing_support::dechunk;
using testing_support::FakeResponse;
using testing_support::FakeUpstream;
using testing_support::json_post;
using testing_support::RawClient;
using testing_support::status_of;

constexpr std::string_view kStreamed = R"({"model":"m1","stream":true,"messages":[{"role":"user","content":"Hi"}]})";
constexpr std::string_view kBuffered = R"({"model":"m1","messages":[{"role":"user","content":"Hi"}]})";

// A keep-alive request, so that only the client decides when it is done.
std::string post(std::string_view body) {
  std::string r = json_post("/v1/chat/completions", body);
  r.erase(r.find("Connection: close\r\n"), 19);
  return r;
}

class Disconnect : public ::testing::Test {
 protected:
  Disconnect() : app_([this] {
    config::Config c;
    c.upstream_url = upstream_.url();
    return c;
  }()) {}
  FakeUpstream upstream_;
  testing_support::TestApp app_;
};

TEST_F(Disconnect, ClientLeavingABufferedCallStopsTheUpstream) {
  FakeResponse generating;
  generating.hang = true;
  upstream_.push(generating);
  RawClient client(app_.api_port());
  client.send(post(kBuffered));
  ASSERT_TRUE(upstream_.wait_for_requests(1, 5s));
  client.close();
  EXPECT_TRUE(upstream_.wait_for_closed(1, 5s));
}

FakeResponse late(FakeResponse r) {
  r.head_delay = 300ms;
  return r;
}

TEST_F(Disconnect, HalfClosedClientGetsTheWholeAnswer) {
  FakeResponse events;
  events.header("content-type", "text/event-stream");
  events.framing = FakeResponse::Framing::Chunked;
  events.piece("data: {\"a\":1}\n\n", 200ms).piece("data: [DONE]\n\n", 100ms);
  struct Case {
    const char* name;
    std::string_view request;
    FakeResponse answer;
    bool chunked;
    std::string body;
  } cases[] = {
      {"buffered", kBuffered, late(FakeResponse::with_body(200, R"({"id":"x"})")), false, R"({"id":"x"})"},
      {"streamed", kStreamed, late(events), true, ": quorvanel bootstrap stream\n\ndata: {\"a\":1}\n\ndata: [DONE]\n\n"},
  };
  for (const auto& c : cases) {
    upstream_.push(c.answer);
    RawClient client(app_.api_port());
    client.send(post(c.request));
    client.shutdown_send();
    std::string r = client.read_to_close(10s);
    // An interim answer may come first: the probe of a client that might have gone.
    std::size_t final_answer = r.rfind("HTTP/1.1 200 OK\r\n");
    ASSERT_NE(final_answer, std::string::npos) << c.name << ": " << r;
    std::string body = body_of(r.substr(final_answer));
    if (c.chunked) {
      body = dechunk(body);
      // So may, between two events, the comment a stream probes such a client with.
      for (std::size_t at; (at = body.find("\n\n:\n\n")) != std::string::npos;) body.erase(at + 2, 3);
    }
    EXPECT_EQ(body, c.body) << c.name;
  }
}

}  // namespace
