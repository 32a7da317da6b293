// The two API routes end to end: the real server and handlers, a fake upstream.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cache/semantic.hpp"
#include "json/read.hpp"
#include "router/api_handlers.hpp"
#include "support/fake_upstream.hpp"
#include "support/log_capture.hpp"
#include "support/raw_http.hpp"
#include "support/test_app.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::body_of;
using testing_support::dechunk;
using testing_support::FakeResponse;
using testing_support::FakeUpstream;
using testing_support::header_of;
using testing_support::json_post;
using testing_support::raw_exchange;
using testing_support::status_of;

// The comment frame that starts every streamed answer, relayed or replayed. The failures test also
// pins its size at 30 bytes.
constexpr std::string_view kBootstrap = ": quorvanel bootstrap stream\n\n";
// The same chat request with and without stream:true. The flag picks the streamed or the buffered
// road through the handlers.
constexpr std::string_view kChatStream = R"({"model":"m1","stream":true,"messages":[{"role":"user","content":"Hi"}]})";
constexpr std::string_view kChatBuffered = R"({"model":"m1","messages":[{"role":"user","content":"Hi"}]})";

// A chunked event-stream answer that sends each piece 5 ms apart, so frames can reach the proxy
// split over several reads.
FakeResponse sse(std::vector<std::string> pieces) {
  FakeResponse r;
  r.header("content-type", "text/event-stream");
  r.framing = FakeResponse::Framing::Chunked;
  for (auto& p : pieces) r.piece(std::move(p), 5ms);
  return r;
}

// Returns the value of a metrics-text series given its full name and labels. Labels must be
// written in the order the registry prints them. The leading newline in the search means a series
// on the very first line is not found, and 0 is returned when a series is absent.
double counter(const std::string& text, const std::string& series) {
  auto pos = text.find("\n" + series + " ");
  if (pos == std::string::npos) return 0;
  return std::stod(text.substr(pos + series.size() + 2));
}

class Api : public ::testing::Test {
 protected:
  // The trailing slash is appended to the fake's URL, and an empty hit delay lets cache hits
  // answer at once.
  config::Config base() {
    config::Config c;
    c.upstream_url = upstream_.url() + "/";
    c.cache_hit_delay = {};
    return c;
  }
  std::string metrics_text(testing_support::TestApp& app) { return app.metrics().gather_to_string(); }
  // Tests queue answers with push, one per upstream request, or answer every request alike with
  // set_handler.
  FakeUpstream upstream_;
};

// The upstream's request id and quota travel with a streamed answer as with a whole one.
const std::vector<std::pair<std::string, std::string>> kRelayedHeaders = {
    {"x-request-id", "req-1"},
    {"request-id", "req-2"},
    {"x-ratelimit-remaining-tokens", "99"},
    {"anthropic-ratelimit-requests-remaining", "9"},
    {"retry-after", "3"}};

TEST_F(Api, StreamedMissRelaysFramesAndStoresTheCompletedStream) {
  testing_support::TestApp app(base());
  // The pieces split a frame across chunks and use CR LF. The client body expected below has whole
  // frames with LF, so the proxy re-frames the stream rather than copying bytes.
  FakeResponse answer = sse({"data: {\"a\":1}\r\n\r\n", "data: {\"b\"", ":2}\n", "\ndata: [DONE]\n\n"});
  for (const auto& [name, value] : kRelayedHeaders) answer.header(name, value);
  // Not on the relayed list, so the client must not see it.
  answer.header("x-other", "kept home");
  upstream_.push(answer);
  auto r = raw_exchange(app.api_port(), json_post("/v1/chat/completions", kChatStream));
  EXPECT_EQ(status_of(r), 200);
  EXPECT_EQ(header_of(r, "content-type"), "text/event-stream");
  EXPECT_EQ(header_of(r, "cache-control"), "no-cache");
  EXPECT_EQ(header_of(r, "x-accel-buffering"), "no");
  EXPECT_EQ(header_of(r, "x-quorvanel-cache"), "");
  for (const auto& [name, value] : kRelayedHeaders) EXPECT_EQ(header_of(r, name), value) << name;
  EXPECT_EQ(header_of(r, "x-other"), "");
  EXPECT_EQ(dechunk(body_of(r)), std::string(kBootstrap) + "data: {\"a\":1}\n\ndata: {\"b\":2}\n\ndata: [DONE]\n\n");
  // The stream is stored only after it completes. The test waits for the row, then polls the
  // entries gauge for up to 200 × 5 ms, so the repeat below finds the entry.
  ASSERT_TRUE(app.wait_for_rows(1));
  for (int i = 0; i < 200 && counter(metrics_text(app), "palvo_cache_entries") != 1; ++i) std::this_thread::sleep_for(5ms);

  // The same request again is answered from the store.
  auto hit = raw_exchange(app.api_port(), json_post("/v1/chat/completions", kChatStream));
  EXPECT_EQ(status_of(hit), 200);
  EXPECT_EQ(header_of(hit, "x-quorvanel-cache"), "HIT");
  // A replay has no upstream answer to speak for.
  for (const auto& [name, value] : kRelayedHeaders) EXPECT_EQ(header_of(hit, name), "") << name;
  EXPECT_EQ(dechunk(body_of(hit)), std::string(kBootstrap) + "data: {\"a\":1}\n\ndata: {\"b\":2}\n\ndata: [DONE]\n\n");
  // Only the first request reached the upstream.
  EXPECT_EQ(upstream_.requests().size(), 1u);
  auto text = metrics_text(app);
  EXPECT_EQ(counter(text, "palvo_cache_hits_total{provider=\"openai\"}"), 1);
  EXPECT_EQ(counter(text, "palvo_cache_misses_total{provider=\"openai\"}"), 1);
  EXPECT_EQ(counter(text, "palvo_cache_stores_total{provider=\"openai\"}"), 1);
  EXPECT_EQ(counter(text, "palvo_cache_entries"), 1);
  // Both the miss and the hit count as requests.
  EXPECT_EQ(counter(text, "palvo_requests_total{provider=\"openai\",route=\"/v1/chat/completions\",stream=\"true\"}"), 2);
  EXPECT_EQ(counter(text, "palvo_request_duration_seconds_count{cache_status=\"hit\",provider=\"openai\"}"), 1);
}

// The head of a streamed answer is written by hand: it must frame the body right for
// the connection to carry the next request, and for an HTTP/1.0 client.
TEST_F(Api, StreamedAnswersKeepTheConnectionUsable) {
  testing_support::TestApp app(base());
  const std::string frames = "data: {\"a\":1}\n\ndata: [DONE]\n\n";
  upstream_.push(sse({frames}));
  auto miss = raw_exchange(app.api_port(), json_post("/v1/chat/completions", kChatStream));
  ASSERT_EQ(status_of(miss), 200);
  ASSERT_TRUE(app.wait_for_rows(1));

  // Two requests on one connection: both answered whole, from the store.
  std::string keep = json_post("/v1/chat/completions", kChatStream);
  // json_post asks for Connection: close. Replacing those 17 characters keeps the connection open,
  // so the second request, sent in the same write, is answered on it.
  keep.replace(keep.find("Connection: close"), 17, "Connection: keep-alive");
  auto two = raw_exchange(app.api_port(), keep + json_post("/v1/chat/completions", kChatStream));
  // Searching from offset 1 skips the first status line and finds where the second answer begins.
  auto second = two.find("HTTP/1.1 200", 1);
  ASSERT_NE(second, std::string::npos) << two;
  std::string first = two.substr(0, second);
  EXPECT_EQ(header_of(first, "transfer-encoding"), "chunked");
  EXPECT_EQ(header_of(first, "connection"), "keep-alive");
  // The closing zero-length chunk is what lets a client find the end of the first answer on a
  // kept-alive connection.
  EXPECT_TRUE(testing_support::chunked_complete(body_of(first))) << first;
  EXPECT_EQ(dechunk(body_of(first)), std::string(kBootstrap) + frames);
  EXPECT_EQ(dechunk(body_of(two.substr(second))), std::string(kBootstrap) + frames);

  std::string old = json_post("/v1/chat/completions", kChatStream);
  // An HTTP/1.0 client gets no chunked encoding: the body is sent raw and ends when the connection
  // closes.
  old.replace(old.find("HTTP/1.1"), 8, "HTTP/1.0");
  auto r = raw_exchange(app.api_port(), old);
  EXPECT_TRUE(r.starts_with("HTTP/1.0 200 OK\r\n")) << r;
  EXPECT_EQ(header_of(r, "connection"), "close");
  EXPECT_EQ(header_of(r, "transfer-encoding"), "");
  EXPECT_EQ(body_of(r), std::string(kBootstrap) + frames);
}

TEST_F(Api, WhatTheUpstreamReceives) {
  testing_support::TestApp app(base());
  upstream_.push(FakeResponse::with_body(200, "{}"));
  // The forwarding filter is tested here. Of two Authorization headers only the first goes on. A
  // non-ASCII anthropic-beta value is dropped, while an empty X-Api-Key is kept. X-Other is not
  // forwarded, but the listed org, project and beta headers are.
  std::string extra =
      "Authorization: Bearer sk-one\r\nAuthorization: Bearer sk-two\r\nanthropic-version: 2023-06-01\r\n"
      "anthropic-beta: b\xC3\xA9ta\r\nX-Api-Key: \r\nX-Other: dropped\r\nOpenAI-Organization: org-1\r\n"
      "openai-project: proj-1\r\nopenai-beta: assistants=v2\r\n";
  auto r = raw_exchange(app.api_port(),
                        json_post("/v1/messages?beta=true", R"({"model":"c","messages":[],"temperature":0.2})", extra));
  ASSERT_EQ(status_of(r), 200) << r;
  auto received = upstream_.requests();
  ASSERT_EQ(received.size(), 1u);
  const auto& got = received[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/v1/messages?beta=true");
  // Nothing the client left out is added, but "stream".
  EXPECT_EQ(got.body, R"({"model":"c","messages":[],"stream":false,"temperature":0.2})");
  EXPECT_EQ(got.header("authorization"), "Bearer sk-one");
  EXPECT_EQ(got.count("authorization"), 1u);
  EXPECT_EQ(got.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(got.count("anthropic-beta"), 0u);
  EXPECT_EQ(got.count("x-api-key"), 1u);
  EXPECT_EQ(got.count("x-other"), 0u);
  EXPECT_EQ(got.header("openai-organization"), "org-1");
  EXPECT_EQ(got.header("openai-project"), "proj-1");
  EXPECT_EQ(got.header("openai-beta"), "assistants=v2");
  // The proxy sends exactly one content-type and no user-agent, and sets accept itself.
  EXPECT_EQ(got.header("content-type"), "application/json");
  EXPECT_EQ(got.count("content-type"), 1u);
  EXPECT_EQ(got.count("user-agent"), 0u);
  EXPECT_EQ(got.header("accept"), "*/*");
}

// An upstream that fails or refuses is answered with its status on both roads, so that
// clients see the rate limit and back off; a streamed request is still recorded once.
TEST_F(Api, FailuresAnswerWithTheirStatus) {
  struct Case {
    const char* name;
    std::function<void(FakeUpstream&)> script;
    std::string upstream_url;  // empty: the fake upstream
    int status;
    std::string content_type;
    std::string body;  // a problem document's detail, or the relayed body
    const char* error_class;
    bool upstream_timed;  // the answer's latency is observed
  };
  auto limited = [](FakeUpstream& u) {
    u.push(FakeResponse::with_body(429, R"({"error":"slow down"})")
               .header("content-type", "application/json")
               .header("retry-after", "7")
               .header("x-ratelimit-remaining-requests", "0")
               .header("x-other", "kept home"));
  };
  // Port 1 on loopback has no listener and gives a 502 problem document. The hanging fake gives
  // 504 through the short wait passed to TestApp. A 429 is relayed with its body and quota headers
  // but without x-other. A 500 is relayed as application/octet-stream.
  std::vector<Case> cases = {
      {"unreachable", nullptr, "http://127.0.0.1:1", 502, "application/problem+json", "Upstream network failure",
       "upstream", false},
      {"head timeout", [](FakeUpstream& u) { FakeResponse r; r.hang = true; u.push(r); }, "", 504,
       "application/problem+json", "Upstream provider did not respond in time", "timeout", false},
      {"429 without fallback", limited, "", 429, "application/json", R"({"error":"slow down"})", "upstream", false},
      {"500 relayed", [](FakeUpstream& u) { u.push(FakeResponse::with_body(500, "{\"oops\":1}")); }, "", 500,
       "application/octet-stream", "{\"oops\":1}", "upstream", true},
  };
  for (bool stream : {true, false}) {
    for (const auto& c : cases) {
      const std::string name = std::string(c.name) + (stream ? " streamed" : " buffered");
      config::Config cfg = base();
      if (!c.upstream_url.empty()) cfg.upstream_url = c.upstream_url;
      // The short second argument keeps the hanging case from stalling the test.
      testing_support::TestApp app(cfg, 300ms);
      if (c.script) c.script(upstream_);
      auto r = raw_exchange(app.api_port(), json_post("/v1/chat/completions", stream ? kChatStream : kChatBuffered));
      EXPECT_EQ(status_of(r), c.status) << name;
      EXPECT_EQ(header_of(r, "content-type"), c.content_type) << name;
      if (c.content_type == "application/problem+json") {
        EXPECT_EQ(nlohmann::json::parse(body_of(r))["detail"], c.body) << name;
      } else {
        EXPECT_EQ(body_of(r), c.body) << name;
      }
      if (c.status == 429) {
        EXPECT_EQ(header_of(r, "retry-after"), "7") << name;
        EXPECT_EQ(header_of(r, "x-ratelimit-remaining-requests"), "0") << name;
        EXPECT_EQ(header_of(r, "x-other"), "") << name;
      }
      auto text = metrics_text(app);
      EXPECT_EQ(counter(text, std::string("palvo_errors_total{error_class=\"") + c.error_class + "\",provider=\"openai\"}"),
                1)
          << name;
      // Only the relayed 500 records an upstream duration; the network failure, timeout and 429 do
      // not.
      EXPECT_EQ(text.find("palvo_upstream_duration_seconds_count{") != std::string::npos, c.upstream_timed) << name;
      // A request duration with the miss status is recorded for the streamed road only.
      EXPECT_EQ(counter(text, "palvo_request_duration_seconds_count{cache_status=\"miss\",provider=\"openai\"}"),
                stream ? 1 : 0)
          << name;
      // No failure is ever stored, on either road.
      EXPECT_EQ(*app.store().count(), 0u) << name;
    }
  }
  EXPECT_EQ(kBootstrap.size(), 30u);
}

TEST_F(Api, FallbackTakesOverOnceAfterRetryableAnswers) {
  FakeUpstream fallback;
  config::Config cfg = base();
  cfg.fallback_url = fallback.url() + "/";
  testing_support::TestApp app(cfg);

  // 503 is retried once on the fallback, with the same target and body; its answer is relayed.
  upstream_.push(FakeResponse::with_body(503, "busy"));
  fallback.push(FakeResponse::with_body(200, "from fallback"));
  auto r = raw_exchange(app.api_port(), json_post("/v1/chat/completions", kChatBuffered));
  EXPECT_EQ(status_of(r), 200);
  EXPECT_EQ(body_of(r), "from fallback");
  EXPECT_EQ(header_of(r, "content-type"), "application/octet-stream");
  ASSERT_EQ(fallback.requests().size(), 1u);
  EXPECT_EQ(fallback.requests()[0].target, "/v1/chat/completions");
  EXPECT_EQ(fallback.requests()[0].body, upstream_.requests()[0].body);

  // 500 is final: no retry even with a fallback.
  upstream_.push(FakeResponse::with_body(500, "broken"));
  auto r500 = raw_exchange(app.api_port(), json_post("/v1/chat/completions", kChatBuffered));
  EXPECT_EQ(status_of(r500), 500);
  EXPECT_EQ(body_of(r500), "broken");
  // Still one fallback request: the 500 was answered without retrying.
  EXPECT_EQ(fallback.requests().size(), 1u);

  // The fallback's own 503 is taken whatever its status.
  upstream_.push(FakeResponse::with_body(503, "busy"));
  fallback.push(FakeResponse::with_body(503, "also busy"));
  // When the fallback also fails, its own 503 and body reach the client.
  auto r503 = raw_exchange(app.api_port(), json_post("/v1/chat/completions", kChatStream));
  EXPECT_EQ(status_of(r503), 503);
  EXPECT_EQ(body_of(r503), "also busy");

  // A streamed answer of the fallback runs as events.
  upstream_.push(FakeResponse::with_body(429, "later"));
  fallback.push(sse({"data: {\"a\":1}\n\n"}));
  auto events = raw_exchange(app.api_port(), json_post("/v1/chat/completions", kChatStream));
  EXPECT_EQ(status_of(events), 200);
  EXPECT_EQ(dechunk(body_of(events)), std::string(kBootstrap) + "data: {\"a\":1}\n\n");
}

TEST_F(Api, BufferedAnswersAndProblems) {
  {
    testing_support::TestApp app(base());
    // A buffered answer keeps the upstream's status and content type, and of the other headers
    // only the request ids and ratelimit values are copied.
    upstream_.push(FakeResponse::with_body(201, "{}")
                       .header("x-upstream", "not copied")
                       .header("Content-Type", "application/json; charset=utf-8")
                       .header("x-request-id", "req-1")
                       .header("request-id", "req-2")
                       .header("x-ratelimit-limit-tokens", "100")
                       .header("anthropic-ratelimit-requests-remaining", "9")
                       .header("openai-processing-ms", "not copied"));
    auto r = raw_exchange(app.api_port(), json_post("/v1/chat/completions", kChatBuffered));
    EXPECT_EQ(status_of(r), 201);
    EXPECT_EQ(body_of(r), "{}");
    EXPECT_EQ(header_of(r, "content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(header_of(r, "x-request-id"), "req-1");
    EXPECT_EQ(header_of(r, "request-id"), "req-2");
    EXPECT_EQ(header_of(r, "x-ratelimit-limit-tokens"), "100");
    EXPECT_EQ(header_of(r, "anthropic-ratelimit-requests-remaining"), "9");
    EXPECT_EQ(header_of(r, "x-upstream"), "");
    EXPECT_EQ(header_of(r, "openai-processing-ms"), "");
    auto text = metrics_text(app);
    EXPECT_EQ(counter(text, "palvo_requests_total{provider=\"openai\",route=\"/v1/chat/completions\",stream=\"false\"}"), 1);
  }
  config::Config cfg = base();
  // Port 1 on loopback refuses the connection, so the client gets a problem document whose JSON
  // begins with its type member.
  cfg.upstream_url = "http://127.0.0.1:1";
  testing_support::TestApp app(cfg);
  auto r = raw_exchange(app.api_port(), json_post("/v1/chat/completions", kChatBuffered));
  EXPECT_EQ(status_of(r), 502);
  EXPECT_EQ(header_of(r, "content-type"), "application/problem+json");
  auto doc = nlohmann::json::parse(body_of(r));
  EXPECT_EQ(doc["title"], "Upstream Error");
  EXPECT_EQ(doc["detail"], "Upstream network failure");
  EXPECT_EQ(doc["status"], 502);
  EXPECT_TRUE(body_of(r).starts_with("{\"type\":\"")) << body_of(r);
}

// A redirect the upstream client does not follow (another origin) reaches the client
// as it came, with the place it points to, on both roads.
TEST_F(Api, UnfollowedRedirectKeepsItsLocation) {
  testing_support::TestApp app(base());
  const std::string elsewhere = "http://127.0.0.2:1/v1/chat/completions";
  for (bool stream : {true, false}) {
    for (unsigned code : {301u, 302u, 303u, 307u, 308u}) {
      const std::string name = std::to_string(code) + (stream ? " streamed" : " buffered");
      upstream_.push(FakeResponse::with_body(code, "moved").header("location", elsewhere).header("x-request-id", "r"));
      auto r = raw_exchange(app.api_port(), json_post("/v1/chat/completions", stream ? kChatStream : kChatBuffered));
      EXPECT_EQ(status_of(r), static_cast<int>(code)) << name;
      EXPECT_EQ(header_of(r, "location"), elsewhere) << name;
      EXPECT_EQ(header_of(r, "x-request-id"), "r") << name;
      EXPECT_EQ(body_of(r), "moved") << name;
    }
  }
}

// A success whose body breaks off is not passed on as a success with part of a body.
TEST_F(Api, BufferedAnswerCutShortIsAnUpstreamError) {
  testing_support::TestApp app(base());
  FakeResponse cut;
  // content-length promises 100 bytes but only 6 arrive before the fake aborts, so the buffered
  // read fails and becomes a 502.
  cut.header("content-type", "application/json").header("content-length", "100").piece("{\"id\":");
  cut.abort_mid_body = true;
  upstream_.push(cut);
  auto r = raw_exchange(app.api_port(), json_post("/v1/chat/completions", kChatBuffered));
  EXPECT_EQ(status_of(r), 502);
  EXPECT_EQ(header_of(r, "content-type"), "application/problem+json");
  auto text = metrics_text(app);
  EXPECT_EQ(counter(text, "palvo_errors_total{error_class=\"upstream\",provider=\"openai\"}"), 1);
  // A failed buffered answer is counted as an error, but not in requests_total.
  EXPECT_EQ(counter(text, "palvo_requests_total{provider=\"openai\",route=\"/v1/chat/completions\",stream=\"false\"}"), 0);
}

TEST_F(Api, BodyChecksAnswerInPlainText) {
  testing_support::TestApp app(base());
  struct Case {
    std::string request;
    int status;
    std::string body_prefix;
  };
  // One byte over the 2 MiB body limit.
  std::string over(2 * 1024 * 1024 + 1, ' ');
  // The rejections come in a fixed order: an empty or non-JSON content type gives 415, an
  // oversized body 413, and a cut JSON body 400. All answer in plain text.
  std::vector<Case> cases = {
      {json_post("/v1/chat/completions", kChatBuffered, "", ""), 415, "Expected request with `Content-Type: application/json`"},
      {json_post("/v1/chat/completions", kChatBuffered, "", "text/plain"), 415, "Expected request with `Content-Type: application/json`"},
      {json_post("/v1/chat/completions", over), 413, "Failed to buffer the request body: length limit exceeded"},
      {json_post("/v1/messages", "{\"model\":"), 400, "Failed to parse the request body as JSON: "},
  };
  for (const auto& c : cases) {
    auto r = raw_exchange(app.api_port(), c.request);
    EXPECT_EQ(status_of(r), c.status) << c.body_prefix;
    EXPECT_EQ(header_of(r, "content-type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(body_of(r).starts_with(c.body_prefix)) << body_of(r);
  }
  upstream_.set_handler([](const auto&) { return FakeResponse::with_body(200, "ok"); });
  // Parameters, upper case and a +json suffix all pass the type check, and text after the JSON
  // value is accepted.
  for (std::string_view type : {"application/json; charset=utf-8", "APPLICATION/JSON", "application/vnd.api+json"}) {
    auto r = raw_exchange(app.api_port(), json_post("/v1/chat/completions", std::string(kChatBuffered) + " trailing", "", type));
    EXPECT_EQ(status_of(r), 200) << type;
  }
  // Exactly 2 MiB is read.
  std::string exact = R"({"model":"m","messages":[],"pad":")";
  // exact.size() counts the prefix, and the 2 removed leave room for the closing quote and brace,
  // so the body is exactly 2 MiB.
  exact += std::string(2 * 1024 * 1024 - exact.size() - 2, 'a') + "\"}";
  EXPECT_EQ(status_of(raw_exchange(app.api_port(), json_post("/v1/chat/completions", exact))), 200);
}

TEST_F(Api, ConversionErrorsAreProblemsAndCountedAsParse) {
  testing_support::TestApp app(base());
  // An integer model fails conversion. The answer is a problem document, counted under parse and
  // not in requests_total, and nothing is sent upstream.
  auto r = raw_exchange(app.api_port(), json_post("/v1/chat/completions", R"({"model":5,"stream":"yes"})"));
  EXPECT_EQ(status_of(r), 400);
  EXPECT_EQ(header_of(r, "content-type"), "application/problem+json");
  auto doc = nlohmann::json::parse(body_of(r));
  EXPECT_EQ(doc["title"], "Invalid Request");
  EXPECT_EQ(doc["detail"], "invalid json: invalid type: integer `5`, expected a string");
  EXPECT_EQ(doc["status"], 400);
  auto text = metrics_text(app);
  EXPECT_EQ(counter(text, "palvo_errors_total{error_class=\"parse\",provider=\"openai\"}"), 1);
  EXPECT_EQ(text.find("palvo_requests_total{"), std::string::npos);
  EXPECT_TRUE(upstream_.requests().empty());
}

// An upstream that says nothing more until the proxy has gone: only the proxy's
// cancellation of the call closes its connection.
FakeResponse then_silent(std::vector<std::string> pieces) {
  FakeResponse r = sse(std::move(pieces));
  // Nothing in this file opens the gate, so the late piece is never sent and the upstream
  // connection stays open until the proxy cancels its call.
  r.piece_after(std::make_shared<testing_support::Gate>(), "data: {\"late\":1}\n\n");
  return r;
}

// Bounds a wait for what only a fault would keep from coming.
constexpr auto kFaultLimit = 10s;

TEST_F(Api, ClientGoingAwayCancelsTheUpstreamAndRecordsOnce) {
  testing_support::TestApp app(base());
  upstream_.push(then_silent({"data: {\"a\":1}\n\n"}));
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), app.api_port()});
    boost::asio::write(s, boost::asio::buffer(json_post("/v1/chat/completions", kChatStream)));
    // Waiting for the upstream to receive the request makes sure the call is under way before the
    // client leaves.
    ASSERT_TRUE(upstream_.wait_for_requests(1, kFaultLimit));
    // A part of the head only: the bytes left unread make the close a reset.
    char buf[16];
    s.read_some(boost::asio::buffer(buf));
  }  // the client closes here
  // The proxy must close its upstream connection within the limit.
  EXPECT_TRUE(upstream_.wait_for_closed(1, kFaultLimit));
  const std::string requests = "palvo_requests_total{provider=\"openai\",route=\"/v1/chat/completions\",stream=\"true\"}";
  // Recorded as the body is let go, after the upstream was closed.
  const auto give_up = std::chrono::steady_clock::now() + kFaultLimit;
  // Polls for up to kFaultLimit. The request must be counted exactly once, and nothing is stored
  // because no [DONE] frame came.
  while (counter(metrics_text(app), requests) == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(counter(metrics_text(app), requests), 1);
  EXPECT_EQ(*app.store().count(), 0u);
}

// A client that closed sends what a half-closed one sends, a FIN; the event-stream
// comment the proxy probes it with draws a reset, so the upstream's silence is not
// waited out.
TEST_F(Api, ClientLeavingWhileTheUpstreamIsSilentCancelsIt) {
  testing_support::TestApp app(base());
  upstream_.push(then_silent({"data: {\"a\":1}\n\n", "data: {\"b\":2}\n\n"}));
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), app.api_port()});
    boost::asio::write(s, boost::asio::buffer(json_post("/v1/chat/completions", kChatStream)));
    std::string seen;
    char buf[512];
    while (seen.find("\"b\"") == std::string::npos) seen.append(buf, s.read_some(boost::asio::buffer(buf)));
    s.shutdown(boost::asio::ip::tcp::socket::shutdown_both);
  }  // every byte sent was read: the close is a plain FIN, no reset
  // The upstream is still silent, so only the proxy noticing the gone client can close it.
  EXPECT_TRUE(upstream_.wait_for_closed(1, kFaultLimit));
}

TEST_F(Api, IncompleteStreamsAndUncachedRequestsStoreNothing) {
  struct Case {
    const char* name;
    bool enable_cache;
    std::vector<std::string> pieces;
  };
  for (const auto& c : std::vector<Case>{
           {"no done frame", true, {"data: {\"a\":1}\n\n"}},
           {"done only in the tail", true, {"data: {\"a\":1}\n\ndata: [DONE]"}},
           {"caching off", false, {"data: {\"a\":1}\n\ndata: [DONE]\n\n"}},
       }) {
    config::Config cfg = base();
    cfg.enable_cache = c.enable_cache;
    testing_support::LogCapture logs("info");
    testing_support::TestApp app(cfg);
    upstream_.push(sse(c.pieces));
    auto r = raw_exchange(app.api_port(), json_post("/v1/chat/completions", kChatStream));
    EXPECT_EQ(status_of(r), 200) << c.name;
    // A fixed wait gives a store, if one were made, time to appear.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(*app.store().count(), 0u) << c.name;
    // The cache miss log line appears only when caching is on.
    EXPECT_EQ(logs.with_message("cache miss").size(), c.enable_cache ? 1u : 0u) << c.name;
  }
}

TEST_F(Api, MessagesRouteStoresOnMessageStopAndReplaysAsAnthropic) {
  testing_support::TestApp app(base());
  std::string body = R"({"model":"claude","stream":true,"system":"S","messages":[{"role":"user","content":"Hi"}]})";
  // A messages-dialect stream is stored on message_stop, without any [DONE] frame.
  upstream_.push(sse({"event: message_start\ndata: {}\n\n", "event: message_stop\ndata: {}\n\n"}));
  auto r = raw_exchange(app.api_port(), json_post("/v1/messages", body));
  ASSERT_EQ(status_of(r), 200);
  ASSERT_TRUE(app.wait_for_rows(1));
  auto hit = raw_exchange(app.api_port(), json_post("/v1/messages", body));
  EXPECT_EQ(header_of(hit, "x-quorvanel-cache"), "HIT");
  // A replay has no upstream answer to speak for.
  for (const auto& [name, value] : kRelayedHeaders) EXPECT_EQ(header_of(hit, name), "") << name;
  // The replay's body matches what the relayed miss sent.
  EXPECT_EQ(dechunk(body_of(hit)), dechunk(body_of(r)));
  auto text = metrics_text(app);
  EXPECT_EQ(counter(text, "palvo_cache_hits_total{provider=\"anthropic\"}"), 1);
}

// A stored answer is replayed only for a request that asked with the same tools.
TEST_F(Api, OtherToolsMissTheStore) {
  testing_support::TestApp app(base());
  // One handler answers every request, so each miss needs no new push.
  upstream_.set_handler([](const auto&) { return sse({"data: {\"a\":1}\n\ndata: [DONE]\n\n"}); });
  auto with_tool = [](std::string_view name) {
    return R"({"model":"m1","stream":true,"messages":[{"role":"user","content":"Hi"}],"tools":[{"type":"function",)"
           R"("function":{"name":")" + std::string(name) + R"("}}]})";
  };
  raw_exchange(app.api_port(), json_post("/v1/chat/completions", with_tool("ls")));
  ASSERT_TRUE(app.wait_for_rows(1));
  auto other = raw_exchange(app.api_port(), json_post("/v1/chat/completions", with_tool("rm")));
  EXPECT_EQ(header_of(other, "x-quorvanel-cache"), "");
  // The "rm" answer is stored as a row of its own.
  ASSERT_TRUE(app.wait_for_rows(2));
  auto same = raw_exchange(app.api_port(), json_post("/v1/chat/completions", with_tool("ls")));
  EXPECT_EQ(header_of(same, "x-quorvanel-cache"), "HIT");
  EXPECT_EQ(upstream_.requests().size(), 2u);
}

// The query string goes upstream, so it keeps answers apart too; without one a
// request keeps the key it always had.
TEST_F(Api, OtherQueryMissesTheStore) {
  testing_support::TestApp app(base());
  upstream_.set_handler([](const auto&) { return sse({"data: {\"a\":1}\n\ndata: [DONE]\n\n"}); });
  raw_exchange(app.api_port(), json_post("/v1/chat/completions?beta=true", kChatStream));
  ASSERT_TRUE(app.wait_for_rows(1));
  auto plain = raw_exchange(app.api_port(), json_post("/v1/chat/completions", kChatStream));
  EXPECT_EQ(header_of(plain, "x-quorvanel-cache"), "");
  ASSERT_TRUE(app.wait_for_rows(2));
  auto same = raw_exchange(app.api_port(), json_post("/v1/chat/completions?beta=true", kChatStream));
  EXPECT_EQ(header_of(same, "x-quorvanel-cache"), "HIT");
  // Two upstream calls: the plain request missed, and the repeated query request was a hit.
  ASSERT_EQ(upstream_.requests().size(), 2u);
  EXPECT_EQ(upstream_.requests()[0].target, "/v1/chat/completions?beta=true");

  auto request = models::openai::ChatCompletionRequest::deserialize(json::read(kChatStream).value());
  router::scope::Scope scope{"default", "default"};
  // The key for a request without a query is the semantic key built from the scope pair, model,
  // provider and key material alone.
  EXPECT_EQ(router::handlers::openai_cache_key(app.state(), scope, *request),
            cache::semantic::generate_cache_key(
                "default:default", "m1", "openai",
                request->extract_cache_key_material(app.state().cache_key_strategy, app.state().cache_window_size)));
}

}  // namespace
