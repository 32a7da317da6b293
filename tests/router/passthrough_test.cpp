// The pass-through: other "/v1/" requests relayed one for one to the main upstream.

#include <cerrno>
#include <fstream>
#include <thread>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <boost/beast/http/fields.hpp>

#include "http/field_rule.hpp"
#include "router/passthrough_path.hpp"
#include "support/fake_upstream.hpp"
#include "support/log_capture.hpp"
#include "support/raw_http.hpp"
#include "support/test_app.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::body_of;
using testing_support::chunked_complete;
using testing_support::dechunk;
using testing_support::FakeResponse;
using testing_support::FakeUpstream;
using testing_support::header_of;
using testing_support::raw_exchange;
using testing_support::status_of;

// Builds a complete request with a Content-Length that matches the body and Connection: close, so
// the server ends the connection after one answer. Authorization and X-Other are there so the
// relay tests can check which client headers reach the upstream. Example: request("GET",
// "/v1/models") sends Content-Length: 0 and no body.
std::string request(std::string_view method, std::string_view target, std::string_view body = "") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\nAuthorization: Bearer k\r\nX-Other: y\r\n\r\n" +
         std::string(body);
}

// A loopback client that reads as far as a test wants, with a small receive buffer so
// that a client that stops reading soon holds the proxy back.
class SlowClient {
 public:
  // The receive buffer is set between open and connect because the TCP receive window is settled
  // during the handshake, and a size set afterwards may not shrink it. A small window makes a
  // client that stops reading push back on the proxy soon.
  explicit SlowClient(unsigned short port) : socket_(io_) {
    namespace asio = boost::asio;
    socket_.open(asio::ip::tcp::v4());
    socket_.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    timeval tv{1, 0};  // each read waits at most this long, so deadlines are checked
    // With SO_RCVTIMEO, a recv that sees no data for one second fails with EAGAIN or EWOULDBLOCK.
    // read_some treats that as "nothing yet", not as a close, so loops can look at their deadlines
    // again.
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // Blocking write of every byte given; there is no timeout, so a peer that never reads could hold
  // it.
  void send(std::string_view bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }
  // Reads until `needle` has arrived; false when the deadline passed first or the
  // connection ended without it.
  bool read_until(std::string_view needle, std::chrono::seconds deadline = 10s) {
    // The deadline is only checked between reads, so with the one-second receive timeout a call
    // can run about a second past it. A close is only reported as failure once the needle is
    // missing from everything received, so bytes that arrived with the close still count.
    auto until = std::chrono::steady_clock::now() + deadline;
    while (received_.find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until || closed_) return false;
      read_some();
    }
    return true;
  }
  // Returns all bytes received over the client's life, including those read by read_until calls
  // before. On deadline it returns what it has, with nothing to show that the close never came.
  std::string read_to_close(std::chrono::seconds deadline = 30s) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (!closed_ && std::chrono::steady_clock::now() < until) read_some();
    return received_;
  }

 private:
  // Plain recv: asio's blocking read would wait past SO_RCVTIMEO.
  void read_some() {
    char buf[16384];
    // recv returns 0 when the peer closed, >0 for data, and -1 with errno set for a timeout, an
    // interrupt or a real error.
    ssize_t n = ::recv(socket_.native_handle(), buf, sizeof buf, 0);
    if (n > 0) {
      received_.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      closed_ = true;
    }
  }
  // io_ is declared before socket_ so it is built first (the socket's constructor takes it) and
  // destroyed after the socket.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string received_;
  bool closed_ = false;
};

// The body bytes of an answer, chunked or not.
std::string payload_of(std::string_view response) {
  // header_of is expected to give an empty string when the field is absent, so bodies with a
  // Content-Length or read to close are returned as they are.
  std::string body = body_of(response);
  return header_of(response, "transfer-encoding") == "chunked" ? dechunk(body) : body;
}

class Passthrough : public ::testing::Test {
 protected:
  // upstream_ is declared before app_, so the fake upstream exists and has its URL when this
  // lambda runs in app_'s initializer. The base URL ends in "//", yet the tests expect targets
  // such as "/v1/models" at the upstream, so a path in the configured URL must never be joined
  // onto the relayed target.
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
  auto multi = FakeResponse::with_body(207, "multi");
  multi.framing = FakeResponse::Framing::Chunked;
  // The two set-cookie fields arrive with x-one between them, but the check below expects them
  // next to each other and in their order. connection and keep-alive are hop-by-hop and must not
  // reach the client.
  upstream_.push(multi.header("set-cookie", "a=1")
                     .header("x-one", "1")
                     .header("set-cookie", "b=2")
                     .header("content-type", "application/x-thing")
                     .header("connection", "keep-alive")
                     .header("keep-alive", "timeout=5"));
  std::string propfind = request("PROPFIND", "/v1/models?limit=5&x=%20", "hello");
  // find("\r\n\r\n") + 2 points just past the CRLF of the last header line, so the new field sits
  // right before the blank line that ends the head.
  propfind.insert(propfind.find("\r\n\r\n") + 2, "Content-Type: multipart/form-data; boundary=b1\r\n");
  auto r = send(propfind);
  EXPECT_EQ(status_of(r), 207);
  EXPECT_EQ(payload_of(r), "multi");
  EXPECT_TRUE(chunked_complete(body_of(r))) << r;
  EXPECT_EQ(header_of(r, "content-type"), "application/x-thing");
  EXPECT_EQ(header_of(r, "keep-alive"), "");
  // The proxy frames the answer itself with chunked encoding, so no Content-Length may go out
  // beside it.
  EXPECT_EQ(header_of(r, "content-length"), "");
  // The proxy's own framing only, never the upstream's beside it.
  std::string head = r.substr(0, r.find("\r\n\r\n"));
  // find equals rfind only when the line appears at most once; the chunked check above already
  // shows it is there.
  EXPECT_EQ(head.find("Transfer-Encoding: chunked"), head.rfind("Transfer-Encoding: chunked")) << head;
  // The lower-case spelling could only come from the upstream's field being copied as it is; the
  // proxy writes its own as "Transfer-Encoding".
  EXPECT_EQ(head.find("transfer-encoding"), std::string::npos) << head;
  EXPECT_NE(r.find("set-cookie: a=1\r\nset-cookie: b=2\r\n"), std::string::npos) << r;
  auto got = upstream_.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "PROPFIND");
  EXPECT_EQ(got[0].target, "/v1/models?limit=5&x=%20");
  EXPECT_EQ(got[0].body, "hello");
  EXPECT_EQ(got[0].header("authorization"), "Bearer k");
  EXPECT_EQ(got[0].header("content-type"), "multipart/form-data; boundary=b1");
  // Authorization is relayed but X-Other is not, so client headers are passed on by a rule, not
  // wholesale.
  EXPECT_EQ(got[0].count("x-other"), 0u);
}

TEST_F(Passthrough, GetWithBody) {
  upstream_.push(FakeResponse::with_body(200, "got"));
  auto r = send(request("GET", "/v1/files", "abc"));
  EXPECT_EQ(payload_of(r), "got");
  // A GET body is relayed as sent, not dropped for the method.
  EXPECT_EQ(upstream_.requests().at(0).body, "abc");
}

// Answers without a body must not leave stray bytes on a kept-alive connection.
TEST_F(Passthrough, HeadAndBodilessAnswersKeepTheConnectionUsable) {
  // Answers are queued in the order the four pipelined requests will use them.
  upstream_.push(FakeResponse::with_body(200, "12345").header("x-kind", "head"));
  upstream_.push(FakeResponse::with_body(204, ""));
  upstream_.push(FakeResponse::with_body(304, ""));
  upstream_.push(FakeResponse::with_body(200, "last"));
  // These requests have no Connection: close, so the connection stays open. Only the last one,
  // built with request(), asks for a close, and that lets send return.
  auto kept = [](std::string_view method, std::string_view target) {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  };
  auto r = send(kept("HEAD", "/v1/files/f") + kept("DELETE", "/v1/files/f") + kept("GET", "/v1/files/g") +
                request("GET", "/v1/models"));
  std::vector<std::string> answers;
  for (std::size_t pos = 0; pos < r.size();) {
    // Searching from pos + 1 skips the status line the current answer starts with, so each slice
    // runs up to the next answer's status line.
    std::size_t next = r.find("HTTP/1.1 ", pos + 1);
    answers.push_back(r.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    pos = next == std::string::npos ? r.size() : next;
  }
  ASSERT_EQ(answers.size(), 4u) << r;
  for (int i = 0; i < 3; ++i) {
    // Each of the first three must end at the blank line: the HEAD answer drops the upstream's
    // "12345", and 204 and 304 have no body. Any stray byte would be read as the start of the next
    // answer.
    EXPECT_TRUE(answers[i].ends_with("\r\n\r\n")) << answers[i];
    EXPECT_EQ(header_of(answers[i], "transfer-encoding"), "") << answers[i];
  }
  EXPECT_EQ(status_of(answers[0]), 200);
  EXPECT_EQ(header_of(answers[0], "x-kind"), "head");
  EXPECT_EQ(status_of(answers[1]), 204);
  EXPECT_EQ(status_of(answers[2]), 304);
  EXPECT_EQ(payload_of(answers[3]), "last");
  ASSERT_EQ(upstream_.requests().size(), 4u);
  // HEAD is relayed as HEAD, not turned into a GET.
  EXPECT_EQ(upstream_.requests()[0].method, "HEAD");
}

TEST_F(Passthrough, PathsOutsideV1AreNotForwarded) {
  // The cases cover a missing trailing slash, a longer prefix, the wrong case, and ".." written
  // plainly or percent-encoded in mixed case; each must be answered before anything reaches the
  // upstream.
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
  EXPECT_EQ(payload_of(send(request("POST", "/v1/chat/completions/", "{}"))), "fwd");
  // An absolute-form target forwards its path and query only.
  upstream_.push(FakeResponse::with_body(200, "abs"));
  EXPECT_EQ(payload_of(send(request("GET", "http://elsewhere.test/v1/models?q=1"))), "abs");
  // Scheme and authority are stripped, so the upstream sees only the path and query.
  EXPECT_EQ(upstream_.requests().back().target, "/v1/models?q=1");
}

// A 12 MiB body to a path that is not routed still gets 400, not 404, so the body is read against
// its limit before routing. The 10 MiB body (10485760 bytes) passes, so the limit is inclusive.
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

// A lenient upstream may decode the path (again), read "\" as "/", merge "//", or cut
// at ";" or NUL: none of these may take the request out of /v1/.
TEST_F(Passthrough, TargetsThatCouldLeaveV1AreRefused) {
  struct Case {
    const char* target;
    const char* received;  // what the upstream gets; null: answered 404, not forwarded
  };
  // Refused cases are encoded or backslash separators, dots encoded once or many times over, ";"
  // parameters around "..", NUL written directly or through %25, and "//" next to "..". The
  // accepted ones show that a "..." name, an encoded space, a literal "%25", "../" inside a
  // parameter value and anything in the query travel unchanged.
  const Case cases[] = {
      {"/v1/..%2fadmin", nullptr},
      {"/v1/..%2Fadmin", nullptr},
      {"/v1/a/..%2f..%2fadmin", nullptr},
      {"/v1/..\\admin", nullptr},
      {"/v1/..%5cadmin", nullptr},
      {"/v1/x%5c..%5c..%5cadmin", nullptr},
      {"/v1/%252e%252e/admin", nullptr},
      {"/v1/%25%32%65%25%32%65/admin", nullptr},
      {"/v1/%25252525252e%25252525252e/admin", nullptr},
      {"/v1/..;/admin", nullptr},
      {"/v1/.%2e;x=1/admin", nullptr},
      {"/v1/..%3b/admin", nullptr},
      {"/v1/;/../admin", nullptr},
      {"/v1/x;a=1/;b/../../admin", nullptr},
      {"/v1/%3b/../admin", nullptr},
      {"/v1/a;b=../c", "/v1/a;b=../c"},
      {"/v1/models%00.json", nullptr},
      {"/v1/models%2500", nullptr},
      {"/v1//../admin", nullptr},
      {"/v1/../admin//../v1/x", nullptr},
      {"/v1/../%2e/v1/", nullptr},
      {"/v1/models", "/v1/models"},
      {"/v1/a//b/", "/v1/a//b/"},
      {"/v1/files/file-abc/content", "/v1/files/file-abc/content"},
      {"/v1/a.b/c", "/v1/a.b/c"},
      {"/v1/...", "/v1/..."},
      {"/v1/files/my%20file.txt", "/v1/files/my%20file.txt"},
      {"/v1/files/100%25", "/v1/files/100%25"},
      {"/v1/models?after=../../admin&x=..%2f..\\", "/v1/models?after=../../admin&x=..%2f..\\"},
  };
  for (const auto& c : cases) {
    // An answer is queued for every case, and refused cases leave theirs unused. Every queued
    // answer has the body "fwd", so which one a forwarded case gets does not matter.
    upstream_.push(FakeResponse::with_body(200, "fwd"));
    auto before = upstream_.requests().size();
    auto r = send(request("GET", c.target));
    if (c.received == nullptr) {
      EXPECT_EQ(status_of(r), 404) << c.target;
      EXPECT_EQ(body_of(r), "") << c.target;
      EXPECT_EQ(upstream_.requests().size(), before) << c.target;
      continue;
    }
    EXPECT_EQ(payload_of(r), "fwd") << c.target;
    ASSERT_EQ(upstream_.requests().size(), before + 1) << c.target;
    EXPECT_EQ(upstream_.requests().back().target, c.received) << c.target;
  }
}

TEST_F(Passthrough, FirstBytesArriveBeforeTheUpstreamFinishes) {
  auto gate = std::make_shared<testing_support::Gate>();
  FakeResponse r;
  r.framing = FakeResponse::Framing::Chunked;
  r.header("content-type", "text/event-stream");
  // The second event is held until the gate opens. The client has to see the first event before
  // that, which shows the proxy relays pieces as they come rather than after the whole answer.
  r.piece("event: response.created\n\n").piece_after(gate, "event: response.completed\n\n");
  upstream_.push(r);
  SlowClient client(app_.api_port());
  client.send(request("POST", "/v1/responses", R"({"stream":true})"));
  bool early = client.read_until("response.created");
  // The gate is opened before the check so the upstream finishes even when the early read failed,
  // and read_to_close does not wait out its deadline.
  gate->open();
  EXPECT_TRUE(early) << "the first event waited for the end of the answer";
  auto got = client.read_to_close();
  EXPECT_EQ(status_of(got), 200);
  EXPECT_EQ(header_of(got, "content-type"), "text/event-stream");
  EXPECT_EQ(payload_of(got), "event: response.created\n\nevent: response.completed\n\n");
  EXPECT_TRUE(chunked_complete(body_of(got)));
}

// The most the kernel may hold of an answer between the upstream and a client that
// reads nothing, whatever the proxy does: the proxy's receive buffer and its send
// buffer at their largest, and a little for the small buffers at either end.
std::size_t kernel_buffering() {
  // Each file holds three numbers: the minimum, default and maximum buffer size in bytes, and the
  // third is taken. If the file cannot be read, 8 MiB is assumed.
  auto largest = [](const char* path) -> std::size_t {
    std::ifstream in(path);
    std::size_t least = 0, initial = 0, most = 0;
    if (in >> least >> initial >> most) return most;
    return 8u << 20;
  };
  // The 1 MiB stands for the small buffers of the fake upstream and of SlowClient.
  return largest("/proc/sys/net/ipv4/tcp_rmem") + largest("/proc/sys/net/ipv4/tcp_wmem") + (1u << 20);
}

// A client that reads nothing holds the upstream back instead of the proxy taking the
// whole answer into memory; read on, it gets every byte. HTTP/1.0 ends it by closing.
TEST_F(Passthrough, LargeAnswerIsRelayedExactlyAsTheClientReads) {
  // What the proxy itself may hold beyond the kernel's buffers, and an answer well past
  // both, so that a proxy reading it all cannot go unseen.
  const std::size_t held_at_most = kernel_buffering() + (8u << 20);
  // Example: with both maximums at 6 MiB, held_at_most is 6 + 6 + 1 + 8 = 21 MiB and the answer is
  // 37 MiB.
  const std::size_t size = held_at_most + (16u << 20);
  std::string payload(size, '\0');
  // Each byte depends on its position, so a lost, repeated or reordered stretch shows up when the
  // bodies are compared.
  for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>((i * 131 + i / 7919) % 251);
  // An HTTP/1.0 client gets no chunked framing, and the check below shows no Content-Length
  // either, so only the close marks the end of the body.
  for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
    SCOPED_TRACE(version);
    FakeResponse r;
    r.piece(payload);
    r.header("content-type", "application/octet-stream");
    // A small send buffer at the fake upstream keeps its own kernel from soaking up the answer, so
    // body_bytes_written follows what the proxy takes.
    r.send_buffer = 64 * 1024;
    upstream_.push(r);
    // The counter is cumulative over the fixture's life, so the first pass's bytes are taken off
    // in the second.
    auto written_before = upstream_.body_bytes_written();
    SlowClient client(app_.api_port());
    client.send(std::string("GET /v1/files/big/content ") + version + "\r\nHost: x\r\nConnection: close\r\n\r\n");
    // Only the head is read; from here the client reads nothing until the count below has settled.
    ASSERT_TRUE(client.read_until("\r\n\r\n"));
    // Taken by the proxy until the upstream's writes stand still (or went past what a
    // held-back proxy can take). However slow the proxy, it never goes past that.
    std::uint64_t written = 0;
    // Sampling stops after 10 samples in a row without growth (one second at a standstill) or once
    // the count reaches held_at_most, which already fails the check.
    for (int still = 0; still < 10 && written < held_at_most;) {
      std::this_thread::sleep_for(100ms);
      const std::uint64_t now = upstream_.body_bytes_written() - written_before;
      still = now == written ? still + 1 : 0;
      written = now;
    }
    EXPECT_LT(written, held_at_most) << "the answer was not held back";
    // The long deadline allows tens of MiB to drain through 16 KiB reads.
    auto got = client.read_to_close(120s);
    EXPECT_EQ(status_of(got), 200);
    EXPECT_EQ(header_of(got, "content-length"), "");
    std::string body = payload_of(got);
    EXPECT_EQ(body.size(), size);
    // A plain boolean is checked so that a mismatch does not print two bodies of tens of MiB.
    EXPECT_TRUE(body == payload);
  }
}

TEST_F(Passthrough, BodyThatBreaksMidwayCutsTheAnswer) {
  for (auto framing : {FakeResponse::Framing::Chunked, FakeResponse::Framing::ContentLength}) {
    FakeResponse r;
    r.framing = framing;
    if (framing == FakeResponse::Framing::ContentLength) r.header("content-length", "100");
    r.piece("partial");
    r.abort_mid_body = true;
    upstream_.push(r);
    // The status line has gone out before the upstream breaks, so 200 can no longer change. The
    // cut must show in the framing instead.
    auto got = send(request("GET", "/v1/files/f/content"));
    EXPECT_EQ(status_of(got), 200);
    EXPECT_EQ(payload_of(got), "partial");
    // Without the closing zero-length chunk, the client cannot take the partial body for a
    // complete one.
    EXPECT_FALSE(chunked_complete(body_of(got))) << "a cut answer must not look complete";
  }
}

// A head the proxy could not write (or could only write as something else) is not
// relayed in part. (The upstream client itself refuses a NUL in a head.)
TEST_F(Passthrough, UpstreamHeadThatCannotBeRelayedIs502) {
  // Error-level events are captured, so the count at the end covers only failures logged during
  // this test.
  testing_support::LogCapture logs("error");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool relayed;
  };
  std::vector<std::pair<std::string, std::string>> five_large;
  // Each 60000-byte value is within the field limit on its own; the five together are over the
  // limit for the whole head.
  for (int i = 0; i < 5; ++i) five_large.emplace_back("x-large-" + std::to_string(i), std::string(60000, 'v'));
  const Case cases[] = {
      {"value over the field limit", {{"x-big", std::string(70000, 'v')}}, false},
      {"name not a token", {{"x@y", "1"}}, false},
      {"bare CR in a value", {{"x-cr", "a\rb"}}, false},
      {"all fields over the head limit", five_large, false},
      {"a large value within the limit", {{"x-big", std::string(60000, 'v')}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeResponse r = FakeResponse::with_body(200, "body");
    for (const auto& [n, v] : c.headers) r.header(n, v);
    upstream_.push(r);
    auto got = send(request("GET", "/v1/models"));
    if (c.relayed) {
      EXPECT_EQ(status_of(got), 200);
      // The one accepted case sends a single header, so its first entry is the one to compare.
      EXPECT_EQ(header_of(got, c.headers[0].first), c.headers[0].second);
      EXPECT_EQ(payload_of(got), "body");
      continue;
    }
    ASSERT_EQ(status_of(got), 502) << got.substr(0, 200);
    EXPECT_EQ(header_of(got, "content-type"), "application/problem+json");
    auto doc = nlohmann::json::parse(body_of(got));
    EXPECT_EQ(doc["title"], "Upstream Error");
    EXPECT_EQ(doc["detail"], "upstream answer cannot be relayed");
  }
  // One log line per refused case (four of them) and none for the relayed one.
  EXPECT_EQ(logs.with_message("passthrough upstream error").size(), 4u);
}

TEST(PassthroughFailures, UnreachableAndTimeoutAreLoggedOnce) {
  testing_support::LogCapture logs("error");
  config::Config c;
  // Nothing listens on port 1 of loopback, so the connect fails and the answer is 502 "upstream
  // unavailable".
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
  // The hanging upstream never answers, so the 200 ms passed to TestApp runs out and the proxy
  // answers 504, logged once under its own message.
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
  // With no path, the query still goes out but without a leading slash; with neither, the target
  // is "/".
  EXPECT_EQ(origin_form("http://h?q"), "?q");
  EXPECT_EQ(origin_form("http://h"), "/");
  struct Case {
    const char* path;
    bool under;
  };
  // A path is accepted only when it stays under /v1/ both when ".." takes an empty segment and
  // when "//" is merged first. "/v1//../x" gives "/v1/x" one way and "/x" the other, so it is
  // refused; "/v1/x//.." stays under either way.
  for (auto c : std::initializer_list<Case>{{"/v1/models", true}, {"/v1/", true}, {"/v1/./x", true}, {"/v1/a/../b", true},
                                            {"/v1/..", false}, {"/v1/../v1/x", true}, {"/v1/%2e%2e/x", false},
                                            {"/v1/.%2E/x", false}, {"/v1/x/../../y", false}, {"/v1//../x", false},
                                            {"/v1/x//..", true}, {"/v1//", true},
                                            // ".." takes an empty segment unless "//" is merged first.
                                            {"/v1/../admin//../v1/x", false}, {"/v1/..//v1/x", false},
                                            // "%2e" is a name to an upstream that resolves before it decodes.
                                            {"/v1/../%2e/v1/", false}, {"/v1/../%2E/v1/x", false}}) {
    EXPECT_EQ(stays_under_v1(c.path), c.under) << c.path;
  }
}

// Whatever the rule lets through, Beast takes without throwing; one byte more is refused.
TEST(ResponseFields, RuleStaysWithinWhatTheWritersTake) {
  struct Case {
    const char* what;
    std::string name;
    std::string value;
    bool ok;
  };
  // Every case keeps name length + value length + 4 at kMaxFieldLineBytes: a one-byte name with
  // this value, or the largest name with an empty value.
  const std::size_t largest_value = http::kMaxFieldLineBytes - 4 - 1;
  const Case cases[] = {
      {"ordinary", "set-cookie", "a=1; Path=/", true},
      {"empty value", "x-empty", "", true},
      {"tab and obs-text", "x-t", "a\tb\xe9", true},
      {"largest value", "x", std::string(largest_value, 'v'), true},
      {"value one byte over", "x", std::string(largest_value + 1, 'v'), false},
      {"largest name", std::string(http::kMaxFieldLineBytes - 4, 'n'), "", true},
      {"empty name", "", "v", false},
      {"blank in name", "x y", "v", false},
      {"colon in name", "x:y", "v", false},
      {"CR in value", "x", "a\rb", false},
      {"LF in value", "x", "a\nb", false},
      {"NUL in value", "x", std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    http::Headers h;
    h.add(c.name, c.value);
    // check_fields returns an error text when it refuses and nothing when it accepts.
    EXPECT_EQ(!http::check_fields(h).has_value(), c.ok) << c.what;
    if (c.ok) {
      boost::beast::http::fields beast;
      // Beast's insert throws on a name or value it will not take, so accepted fields must pass
      // through without an exception.
      EXPECT_NO_THROW(beast.insert(c.name, c.value)) << c.what;
    }
  }
  http::Headers many;
  std::size_t total = 0;
  // Each field costs 1000 under the same accounting: a 3-byte name, a 993-byte value and 4. Fields
  // are added while the next one still fits within kMaxHeadFieldsBytes.
  while (total + 1000 <= http::kMaxHeadFieldsBytes) {
    many.add("x-f", std::string(1000 - 7, 'v'));
    total += 1000;
  }
  EXPECT_FALSE(http::check_fields(many).has_value());
  // This value makes the last field 3 + value + 4 = kMaxHeadFieldsBytes - total + 1, so the head
  // ends exactly one byte over its limit.
  many.add("x-f", std::string(http::kMaxHeadFieldsBytes - total - 7 + 1, 'v'));
  EXPECT_EQ(http::check_fields(many), "response head too large");
}

}  // namespace
