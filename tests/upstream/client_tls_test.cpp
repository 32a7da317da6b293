// HTTPS upstreams: a local TLS front before the fake upstream, with an authority
// made by the test and handed to the client.

#include "client_fixture.hpp"
#include "support/case_name.hpp"
#include "support/test_pki.hpp"
#include "support/tls_front.hpp"

namespace upstream_test {
namespace {

using testing_support::TestCa;
using testing_support::TlsFront;

// Runs the client against a TLS front that serves a certificate for "localhost" issued by the
// fixture's own test authority, and passes the plain bytes on to the fake upstream from
// ClientTest. client_trusting builds a client whose only changed option is ca_pem, and url aims at
// the front's port under a chosen host name, so each test picks both the trusted authority and the
// name checked against the certificate. A call that succeeds is checked on both sides: the answer
// the client reads and the request the upstream recorded. A refused handshake must leave the
// upstream with no request at all.
class ClientTlsTest : public ClientTest {
 protected:
  upstream::Client client_trusting(const std::string& ca_pem) {
    upstream::ClientOptions o;
    o.ca_pem = ca_pem;
    return make_client(o);
  }
  std::string url(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(front_.port()) + path;
  }

  // Declared before front_ because members are built in declaration order and front_'s initializer
  // calls ca_.issue; upstream_ belongs to the base, so its port exists already.
  TestCa ca_{"palvo test authority"};
  // Names "localhost" only: reached as 127.0.0.1 it is the wrong host.
  TlsFront front_{ca_.issue({"localhost"}), upstream_.port()};
};

// The recorded request proves the path and header crossed the TLS front unchanged, not only that
// an answer came back.
TEST_F(ClientTlsTest, CallSucceedsWithTheTestAuthority) {
  upstream_.push(FakeResponse::with_body(200, "over tls"));
  auto c = client_trusting(ca_.cert_pem());
  auto r = run(c.send({"POST", url("localhost", "/v1/chat/completions"), {{"x-api-key", "k-1"}}, "{}"}));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  // The head and the body are awaited separately; read_all drains r->body to its end.
  auto body = run(upstream::read_all(*r->body));
  ASSERT_TRUE(body.has_value()) << body.error().message;
  EXPECT_EQ(*body, "over tls");
  auto reqs = upstream_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header("x-api-key"), "k-1");
}

// One way a TLS call must fail: which authority the client trusts and which host name it dials.
struct RefusedCase {
  const char* name;
  // DefaultStore leaves the trusted PEM empty, so no test authority is handed to the client.
  enum class Trust { OtherAuthority, DefaultStore, TestAuthority } trust;
  const char* host;
};

class ClientTlsRefusedTest : public ClientTlsTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(ClientTlsRefusedTest, IsASendErrorAndNothingReachesTheUpstream) {
  const RefusedCase& c = GetParam();
  // Built on every run; only the OtherAuthority case hands its certificate to the client.
  TestCa other("another authority");
  std::string trusted;
  if (c.trust == RefusedCase::Trust::OtherAuthority) trusted = other.cert_pem();
  if (c.trust == RefusedCase::Trust::TestAuthority) trusted = ca_.cert_pem();
  auto client = client_trusting(trusted);
  auto r = run(client.send(post(url(c.host, "/v1/x"), "{}")));
  ASSERT_FALSE(r.has_value());
  // Refusal of the authority and refusal of the name must both surface as ErrorKind::Send with a
  // message.
  EXPECT_EQ(r.error().kind, upstream::ErrorKind::Send);
  EXPECT_FALSE(r.error().message.empty());
  EXPECT_TRUE(upstream_.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientTlsRefusedTest,
    ::testing::Values(RefusedCase{"unknown_authority", RefusedCase::Trust::OtherAuthority, "localhost"},
                      RefusedCase{"default_trust_store", RefusedCase::Trust::DefaultStore, "localhost"},
                      RefusedCase{"name_not_in_the_certificate", RefusedCase::Trust::TestAuthority, "127.0.0.1"}),
    testing_support::CaseName());

// Each frame after the first is written only once the client holds every byte before
// it: a client that waited for more than it was given would never see the end.
TEST_F(ClientTlsTest, StreamedAnswerArrivesFrameByFrame) {
  const std::vector<std::string> frames = {"data: {\"a\":1}\n\n", "data: {\"b\":2}\n\n", "data: [DONE]\n\n"};
  FakeResponse r;
  r.framing = FakeResponse::Framing::Chunked;
  r.header("Content-Type", "text/event-stream");
  std::vector<std::shared_ptr<testing_support::Gate>> held;  // held[i] holds back frames[i + 1]
  r.piece(frames[0]);
  // Three frames need two gates: frames[0] goes out unheld, frames[1] and frames[2] each wait on
  // their own gate.
  for (std::size_t i = 1; i < frames.size(); ++i) {
    held.push_back(std::make_shared<testing_support::Gate>());
    r.piece_after(held.back(), frames[i]);
  }
  upstream_.push(r);
  auto c = client_trusting(ca_.cert_pem());

  struct Seen {
    std::string got;
    bool ended = false;
  };
  // The lambda takes everything by value, so the suspended coroutine holds its own copies rather
  // than references into the test body.
  auto seen = run([](upstream::Client cl, std::string u, std::vector<std::string> sent,
                     std::vector<std::shared_ptr<testing_support::Gate>> gates) -> asio::awaitable<Seen> {
    Seen s;
    auto resp = co_await cl.send(post(u, "{}"));
    // A failed send returns ended as false, which the expectation below reports.
    if (!resp) co_return s;
    std::string before_next = sent[0];  // what the upstream has written while gates[next] is shut
    std::size_t next = 0;
    for (;;) {
      auto item = co_await resp->body->next();
      // Anything but a chunk ends the loop; ended tells a clean end from an error.
      if (!item.is_chunk()) {
        s.ended = item.is_end();
        co_return s;
      }
      s.got += item.data;
      // A gate opens only when got equals all bytes released so far: the first frame is 15 bytes,
      // so gate 0 opens at 15 and gate 1 at 30; pieces smaller than a frame simply accumulate
      // until they match.
      if (next < gates.size() && s.got == before_next) {
        gates[next++]->open();
        // After the last gate opens, next equals gates.size() and no further gate is checked.
        if (next < sent.size()) before_next += sent[next];
      }
    }
  }(c, url("localhost", "/v1/chat/completions"), frames, held));

  EXPECT_TRUE(seen.ended);
  std::string joined;
  for (const auto& f : frames) joined += f;
  EXPECT_EQ(seen.got, joined);
}

}  // namespace
}  // namespace upstream_test
