// Requests and answers: what reaches the upstream, statuses, headers, failures,
// redirects, proxies and many transfers at once.

#include <cstdlib>
#include <functional>
#include <set>

#include "client_fixture.hpp"
#include "support/case_name.hpp"

namespace upstream_test {
namespace {

// Folds each received header name to lower case and collects the names in a set, so a test
// compares them whatever case the client sent, ignoring order and repeats; values are dropped. For
// example, "Content-Length" and "content-length" both become one entry.
std::set<std::string> lower_names(const testing_support::ReceivedRequest& r) {
  std::set<std::string> out;
  for (const auto& [n, v] : r.headers) {
    std::string l;
    // The cast to unsigned char keeps bytes above 127 from reaching std::tolower as negative
    // values, for which its behavior is undefined.
    for (char c : n) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.insert(l);
  }
  return out;
}

// Binds an acceptor to an ephemeral loopback port and returns the number after the acceptor is
// gone, so a later connect to it is normally refused; another socket could still take the port in
// between.
unsigned short closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();  // closed again when `a` goes
}

// Every status, success or error alike, comes back as a response rather than an error, with its
// body intact. The header sent as "X-Custom-Name" must arrive with a lower-case name, while its
// value keeps its case.
TEST_F(ClientTest, RelaysStatusesBodiesAndLowerCaseHeaderNames) {
  for (unsigned status : {200u, 201u, 400u, 404u, 429u, 500u, 503u}) {
    upstream_.push(FakeResponse::with_body(status, "body " + std::to_string(status)).header("X-Custom-Name", "V"));
    auto r = send(post(upstream_.url() + "/v1/x", "{}"));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, status);
    // front() is read only after this assertion, so an empty header list fails the test instead of
    // reading past the end.
    ASSERT_FALSE(r->headers.empty());
    EXPECT_EQ(r->headers.front().name, "x-custom-name");
    EXPECT_EQ(r->headers.front().value, "V");
    auto body = run(upstream::read_all(*r->body));
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, "body " + std::to_string(status));
  }
}

// One case of what the caller hands the client and what the upstream must see. expected_names is
// the full set of lower-cased names on the wire, including those the client adds itself.
struct SentCase {
  const char* name;
  std::vector<upstream::Header> headers;
  std::string body;
  std::set<std::string> expected_names;
  std::string expected_accept;
};

class ClientSendsTest : public ClientTest, public ::testing::WithParamInterface<SentCase> {};

// Method, target with its query, body bytes and header values must arrive unchanged, with no names
// beyond expected_names. accept must occur exactly once, either the caller's or the default, and
// content-length must equal the body's size.
TEST_P(ClientSendsTest, UpstreamReceivesExactlyTheGivenHeadersAndBody) {
  const SentCase& c = GetParam();
  auto [status, body] = fetch({"POST", upstream_.url() + "/v1/chat/completions?x=1", c.headers, c.body});
  ASSERT_EQ(status, 200) << body;
  auto reqs = upstream_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& got = reqs[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/v1/chat/completions?x=1");
  EXPECT_EQ(got.body, c.body);
  EXPECT_EQ(lower_names(got), c.expected_names);
  // Checking the count as well as the value catches a default accept sent next to the caller's
  // own.
  EXPECT_EQ(got.count("accept"), 1u);
  EXPECT_EQ(got.header("accept"), c.expected_accept);
  EXPECT_EQ(got.header("content-length"), std::to_string(c.body.size()));
  for (const auto& h : c.headers) EXPECT_EQ(got.header(h.name), h.value) << h.name;
}

// The names every case expects even when the caller passes no headers at all.
const std::set<std::string> kBase = {"host", "accept", "content-length"};

// The first body is built with an explicit length of 11, so the embedded NUL and the bytes after
// it are kept; the plain literal constructor would stop at the NUL. The last case sends 3 << 20 =
// 3145728 bytes and still expects only the base names, so no expect header may be added.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientSendsTest,
    ::testing::Values(
        SentCase{"forwarded headers and binary body",
                 {{"authorization", "Bearer sk-1"}, {"anthropic-version", "2023-06-01"}, {"x-api-key", ""}},
                 std::string("{\"a\":1}\0\xff\r\n", 11),
                 {"host", "accept", "content-length", "authorization", "anthropic-version", "x-api-key"},
                 "*/*"},
        SentCase{"no headers at all", {}, "{}", kBase, "*/*"},
        SentCase{"caller's accept replaces the default",
                 {{"accept", "text/event-stream"}},
                 "{}",
                 kBase,
                 "text/event-stream"},
        SentCase{"large body goes without expect", {}, std::string(3 << 20, 'z'), kBase, "*/*"}),
    testing_support::CaseName());

// Every URL fails before any answer: a refused port, text that is not a URL, a scheme other than
// http, and a URL without a host. Each must come back as a Send error with a non-empty message.
TEST_F(ClientTest, SendErrorsForUnreachableOrUnusableTargets) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1/x";
  for (const std::string& url : {refused, std::string("not a url"), std::string("ftp://127.0.0.1/x"),
                                 std::string("file:///etc/passwd"), std::string("http://")}) {
    auto r = send(post(url, "{}"));
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error().kind, upstream::ErrorKind::Send) << url;
    EXPECT_FALSE(r.error().message.empty()) << url;
  }
}

// The first method smuggles a request line and a header prefix, and the second is empty. The
// header entries carry CR LF, a space in the name, or an embedded NUL in the value.
TEST_F(ClientTest, RefusesHeadsThatWouldChangeTheRequestOnTheWire) {
  const std::vector<upstream::Request> bad = {
      {"GET /admin HTTP/1.1\r\nX:", upstream_.url() + "/", {}, {}},
      {"", upstream_.url() + "/", {}, {}},
      {"POST", upstream_.url() + "/", {{"x-a", "v\r\nInjected: 1"}}, "{}"},
      {"POST", upstream_.url() + "/", {{"x a", "v"}}, "{}"},
      {"POST", upstream_.url() + "/", {{"x-a", std::string("v\0w", 3)}}, "{}"},
  };
  for (const auto& req : bad) {
    auto r = send(req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, upstream::ErrorKind::Send);
  }
  // No accepted connection shows that each request was refused before any connection was opened.
  EXPECT_EQ(upstream_.connections_accepted(), 0u);
}

// The fake never sends a head, so the 200 ms head timeout ends the call as Timeout. The connection
// must then be closed rather than pooled, which wait_for_closed sees within 2 s.
TEST_F(ClientTest, NoHeadInTimeIsATimeoutAndClosesTheConnection) {
  FakeResponse hang;
  hang.hang = true;
  upstream_.push(hang);
  auto c = make_client({200ms});
  auto r = run(c.send(post(upstream_.url() + "/v1/x", "{}")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, upstream::ErrorKind::Timeout);
  EXPECT_TRUE(upstream_.wait_for_closed(1, 2s));
}

// The head comes at once, but the only piece comes after 600 ms, three times the 200 ms head
// timeout. A timeout that also covered the body would end this read with an error.
TEST_F(ClientTest, HeadTimeoutDoesNotCoverTheBody) {
  FakeResponse slow;
  slow.framing = FakeResponse::Framing::Chunked;
  slow.piece("late", 600ms);
  upstream_.push(slow);
  auto c = make_client({200ms});
  auto r = run(c.send(post(upstream_.url() + "/v1/x", "{}")));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  auto body = run(upstream::read_all(*r->body));
  ASSERT_TRUE(body.has_value()) << body.error().message;
  EXPECT_EQ(*body, "late");
}

// On the same origin these must follow a redirect unchanged; the cross-origin cases check that
// they never travel elsewhere.
const std::vector<upstream::Header> kCredentials = {{"authorization", "Bearer sk-1"}, {"x-api-key", "k-1"}};

struct SameOriginCase {
  const char* name;
  unsigned code;
  const char* location;  // "{}" stands for the upstream's own URL
  const char* method;
  const char* method_after;  // the method the new URL is asked with
};

class ClientRedirectTest : public ClientTest, public ::testing::WithParamInterface<SameOriginCase> {};

TEST_P(ClientRedirectTest, FollowsWithinTheOrigin) {
  const SameOriginCase& c = GetParam();
  std::string location = c.location;
  // Swaps the marker for the upstream's URL, so "{}/v1/final" becomes an absolute URL on the same
  // origin. "final" without a slash resolves against /v1/start to /v1/final.
  if (auto at = location.find("{}"); at != std::string::npos) location.replace(at, 2, upstream_.url());
  upstream_.set_handler([code = c.code, location](const testing_support::ReceivedRequest& req) {
    if (req.target == "/v1/start") return FakeResponse::with_body(code, "moved").header("Location", location);
    return FakeResponse::with_body(200, "final").header("X-Final", "1");
  });
  std::vector<upstream::Header> headers = kCredentials;
  headers.push_back({"content-type", "application/json"});
  // A HEAD request carries no body, so its case sends an empty one.
  const std::string body = std::string_view(c.method) == "HEAD" ? "" : "{\"k\":1}";
  auto r = send({c.method, upstream_.url() + "/v1/start", headers, body});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  for (const auto& h : r->headers) EXPECT_NE(h.name, "location");
  EXPECT_TRUE(run(upstream::read_all(*r->body)).has_value());
  auto reqs = upstream_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/v1/final");
  EXPECT_EQ(reqs[1].method, c.method_after);
  // Every code but 303 repeats the request with its body and content-type. A 303 drops body,
  // content-length and content-type. An empty body gets no content-length even when repeated, and
  // the credentials follow in every case.
  const bool repeated = c.code != 303;
  EXPECT_EQ(reqs[1].body, repeated ? body : "");
  EXPECT_EQ(reqs[1].count("content-length"), repeated && !body.empty() ? 1u : 0u);
  EXPECT_EQ(reqs[1].header("content-type"), repeated ? "application/json" : "");
  for (const auto& h : kCredentials) EXPECT_EQ(reqs[1].header(h.name), h.value) << h.name;
  // The redirect's body was read, so its connection served the next request.
  EXPECT_EQ(upstream_.connections_accepted(), 1u);
}

// method_after records which methods change: 301, 302 and 307 keep POST and 308 keeps PUT. 303
// turns POST, PUT and GET into GET, and leaves HEAD as HEAD.
INSTANTIATE_TEST_SUITE_P(
    Codes, ClientRedirectTest,
    ::testing::Values(SameOriginCase{"301", 301, "/v1/final", "POST", "POST"},
                      SameOriginCase{"302", 302, "final", "POST", "POST"},
                      SameOriginCase{"307", 307, "/v1/final", "POST", "POST"},
                      SameOriginCase{"308", 308, "{}/v1/final", "PUT", "PUT"},
                      // A 303 names another resource to fetch, not the place to repeat the request.
                      SameOriginCase{"303 POST", 303, "{}/v1/final", "POST", "GET"},
                      SameOriginCase{"303 PUT", 303, "/v1/final", "PUT", "GET"},
                      SameOriginCase{"303 GET with a body", 303, "/v1/final", "GET", "GET"},
                      SameOriginCase{"303 HEAD", 303, "/v1/final", "HEAD", "HEAD"}),
    testing_support::CaseName());

// A redirect to another origin would carry the caller's credentials there: it is
// the answer instead, and the other origin hears nothing.
struct CrossOriginCase {
  const char* name;
  unsigned code;
  // Builds the redirect target from both fakes, whose ports are known only once they listen.
  std::function<std::string(const FakeUpstream& self, const FakeUpstream& other)> location;
};

class ClientCrossOriginTest : public ClientTest, public ::testing::WithParamInterface<CrossOriginCase> {
 protected:
  // A second upstream whose connection count and request log prove that nothing reached it.
  FakeUpstream other_;
};

// The redirect's status, its location header and its body reach the caller unchanged. The origin
// sees exactly one request, and the other fake accepts no connection.
TEST_P(ClientCrossOriginTest, RelaysTheRedirectAsTheAnswer) {
  const CrossOriginCase& c = GetParam();
  const std::string location = c.location(upstream_, other_);
  upstream_.push(FakeResponse::with_body(c.code, "moved away").header("Location", location));
  auto r = send({"POST", upstream_.url() + "/v1/chat/completions", kCredentials, "{\"secret\":1}"});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, c.code);
  std::string got_location;
  for (const auto& h : r->headers) {
    if (h.name == "location") got_location = h.value;
  }
  EXPECT_EQ(got_location, location);
  auto body = run(upstream::read_all(*r->body));
  ASSERT_TRUE(body.has_value()) << body.error().message;
  EXPECT_EQ(*body, "moved away");
  EXPECT_EQ(upstream_.requests().size(), 1u);
  EXPECT_EQ(other_.connections_accepted(), 0u);
  EXPECT_TRUE(other_.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Targets, ClientCrossOriginTest,
    ::testing::Values(
        CrossOriginCase{"302 to another port", 302,
                        [](const FakeUpstream&, const FakeUpstream& o) { return o.url() + "/v1/secret"; }},
        CrossOriginCase{"307 to another port", 307,
                        [](const FakeUpstream&, const FakeUpstream& o) { return o.url() + "/admin"; }},
        CrossOriginCase{"302 to another host", 302,
                        [](const FakeUpstream& s, const FakeUpstream&) {
                          // Same port, different loopback address: still another origin.
                          return "http://127.0.0.2:" + std::to_string(s.port()) + "/v1/secret";
                        }},
        CrossOriginCase{"308 to another scheme", 308,
                        [](const FakeUpstream& s, const FakeUpstream&) {
                          // Only the scheme differs from the upstream's own URL.
                          return "https://127.0.0.1:" + std::to_string(s.port()) + "/v1/x";
                        }},
        CrossOriginCase{"301 scheme-relative", 301,
                        [](const FakeUpstream&, const FakeUpstream& o) {
                          // A location without a scheme takes the request's scheme but names the
                          // other fake's port.
                          return "//127.0.0.1:" + std::to_string(o.port()) + "/v1/secret";
                        }},
        // Not a request to repeat elsewhere, even on the same origin.
        CrossOriginCase{"300 on the origin", 300, [](const FakeUpstream& s, const FakeUpstream&) { return s.url() + "/v1/a"; }},
        CrossOriginCase{"305 on the origin", 305, [](const FakeUpstream& s, const FakeUpstream&) { return s.url() + "/v1/a"; }}),
    testing_support::CaseName());

// Every answer redirects to /again on the same origin, so nothing ends the chain on its own. The
// first request plus ten followed redirects make 11 requests, and then the call fails.
TEST_F(ClientTest, StopsAfterTenRedirects) {
  upstream_.set_handler([](const testing_support::ReceivedRequest&) {
    return FakeResponse::with_body(302, "").header("Location", "/again");
  });
  auto r = send(post(upstream_.url() + "/again", "{}"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, upstream::ErrorKind::Send);
  EXPECT_EQ(r.error().message, "Maximum (10) redirects followed");
  EXPECT_EQ(upstream_.requests().size(), 11u);
}

// Two set-cookie headers with another header between them must keep their relative order and stay
// separate values.
TEST_F(ClientTest, RepeatedResponseHeadersKeepTheirOrder) {
  upstream_.push(FakeResponse::with_body(200, "")
                     .header("Set-Cookie", "a=1")
                     .header("X-Between", "x")
                     .header("Set-Cookie", "b=2"));
  auto r = send(post(upstream_.url() + "/", ""));
  ASSERT_TRUE(r.has_value());
  std::vector<std::string> cookies;
  for (const auto& h : r->headers) {
    if (h.name == "set-cookie") cookies.push_back(h.value);
  }
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
}

// Three sequential fetches over one accepted connection show that a connection goes back to the
// pool once its body is read.
TEST_F(ClientTest, ReusesIdleConnections) {
  for (int i = 0; i < 3; ++i) {
    auto [status, body] = fetch(post(upstream_.url() + "/", "{}"));
    EXPECT_EQ(status, 200);
  }
  EXPECT_EQ(upstream_.connections_accepted(), 1u);
}

// Sockets of idle connections stay watched between transfers; a connection the
// upstream drops while idle must give way to a new one, its descriptor number
// reused, without a stalled transfer.
TEST_F(ClientTest, ConnectionsTheUpstreamDropsWhileIdleAreReplaced) {
  // close_after is true for i = 0, 1, 3, 4, 6, 7, 9 and 10, so eight answers close their
  // connection. That forces at least eight accepted connections, the bound checked below.
  for (int i = 0; i < 12; ++i) {
    FakeResponse r = FakeResponse::with_body(200, "n" + std::to_string(i));
    r.close_after = i % 3 != 2;
    upstream_.push(std::move(r));
  }
  for (int i = 0; i < 12; ++i) {
    auto started = std::chrono::steady_clock::now();
    auto [status, body] = fetch(post(upstream_.url() + "/", "{}"));
    EXPECT_EQ(status, 200) << i;
    EXPECT_EQ(body, "n" + std::to_string(i));
    // A transfer stalled on a dropped idle connection would show up as a fetch taking 2 s or more.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << i;
  }
  EXPECT_GE(upstream_.connections_accepted(), 8u);
}

// Each answer echoes the target and the body, with a 5 ms pause before the target, so each of 200
// overlapping transfers must read only its own bytes. For example, call 7 expects "echo /n/77".
TEST_F(ClientTest, ManyConcurrentTransfersComplete) {
  upstream_.set_handler([](const testing_support::ReceivedRequest& req) {
    FakeResponse r;
    r.framing = FakeResponse::Framing::Chunked;
    r.piece("echo ").piece(req.target, 5ms).piece(req.body);
    return r;
  });
  constexpr int kCount = 200;
  auto all = run([](upstream::Client c, std::string base) -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::future<bool>> results;
    for (int i = 0; i < kCount; ++i) {
      results.push_back(asio::co_spawn(
          ex,
          [](upstream::Client cl, std::string url, int n) -> asio::awaitable<bool> {
            auto r = co_await cl.send(post(url, std::to_string(n)));
            if (!r || r->status != 200) co_return false;
            auto body = co_await upstream::read_all(*r->body);
            co_return body && *body == "echo /n/" + std::to_string(n) + std::to_string(n);
          }(c, base + "/n/" + std::to_string(i), i),
          asio::use_future));
    }
    co_return co_await count_true(std::move(results));
  }(client(), upstream_.url()));
  EXPECT_EQ(all, kCount);
}

// The variables are read once, when the client is created.
class ScopedEnv {
 public:
  // Overwrites any existing value, and the destructor unsets the variable rather than restoring an
  // earlier value. name_ keeps only the pointer, so the caller's string must outlive the object;
  // the literals used here do.
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name_); }
  // Copies are deleted so that each variable is unset exactly once.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

// HTTP_PROXY is set only while the client is created and is gone before the send. The request
// still goes through the fake as proxy, seen as an absolute-form target carrying the full URL; the
// .invalid host could not be reached directly.
TEST_F(ClientTest, UpperCaseHttpProxyFromTheEnvironmentIsUsed) {
  std::optional<upstream::Client> c;
  {
    ScopedEnv proxy("HTTP_PROXY", upstream_.url());
    c = make_client({});
  }
  auto r = run(c->send(post("http://api.example.invalid/v1/models?x=1", "{}")));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  auto reqs = upstream_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "http://api.example.invalid/v1/models?x=1");
}

TEST_F(ClientTest, NoProxyListBypassesTheProxy) {
  std::optional<upstream::Client> c;
  {
    ScopedEnv proxy("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(closed_port()));
    ScopedEnv no_proxy("no_proxy", "127.0.0.1");
    c = make_client({});
  }
  auto r = run(c->send(post(upstream_.url() + "/direct", "{}")));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(upstream_.requests().at(0).target, "/direct");
}

}  // namespace
}  // namespace upstream_test
