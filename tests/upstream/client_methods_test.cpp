// Any method travels as given, with its body whenever the caller gives one.

#include "client_fixture.hpp"

namespace upstream_test {
namespace {

struct MethodCase {
  const char* method;
  std::string body;
  bool expect_length;  // whether "content-length" reaches the upstream
};

// Each parameter runs on a fresh fixture with its own fake upstream and client.
class ClientMethodTest : public ClientTest, public ::testing::WithParamInterface<MethodCase> {};

TEST_P(ClientMethodTest, MethodAndBodyTravel) {
  const MethodCase& c = GetParam();
  upstream_.push(FakeResponse::with_body(200, "answer"));
  auto [status, body] = fetch({c.method, upstream_.url() + "/v1/thing", {}, c.body});
  ASSERT_EQ(status, 200) << body;
  // A HEAD answer has no body, whatever its content-length says.
  EXPECT_EQ(body, std::string(c.method) == "HEAD" ? "" : "answer");
  auto reqs = upstream_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, c.method);
  EXPECT_EQ(reqs[0].body, c.body);
  EXPECT_EQ(reqs[0].count("content-length"), c.expect_length ? 1u : 0u);
  if (c.expect_length) {
    EXPECT_EQ(reqs[0].header("content-length"), std::to_string(c.body.size()));
  }
  // The request carries no headers, so the client adds no content-type or transfer-encoding of its
  // own, even when there is a body.
  EXPECT_EQ(reqs[0].count("content-type"), 0u);
  EXPECT_EQ(reqs[0].count("transfer-encoding"), 0u);
}

// The cases set the rule for content-length: it is sent whenever a body is given, and for POST
// even with an empty body, but not for GET, HEAD, DELETE, OPTIONS or PURGE without one.
INSTANTIATE_TEST_SUITE_P(Methods, ClientMethodTest,
                         ::testing::Values(MethodCase{"GET", "", false}, MethodCase{"GET", "q=1", true},
                                           MethodCase{"HEAD", "", false}, MethodCase{"HEAD", "probe", true},
                                           MethodCase{"POST", "", true}, MethodCase{"PUT", "{\"a\":1}", true},
                                           MethodCase{"PATCH", "p", true}, MethodCase{"DELETE", "", false},
                                           MethodCase{"DELETE", "d", true}, MethodCase{"OPTIONS", "", false},
                                           MethodCase{"PURGE", "", false}, MethodCase{"PROPFIND", "<x/>", true}),
                         [](const auto& p) {
                           // Names come out as, for example, GET_empty and GET_body; each method
                           // appears at most once per body kind, so the names stay unique.
                           return std::string(p.param.method) + (p.param.body.empty() ? "_empty" : "_body");
                         });

TEST_F(ClientTest, HeadDoesNotWaitForTheAnnouncedBody) {
  // The answer announces a 5000-byte body. The HEAD must finish without waiting for it, and the
  // GET that follows shows whether any of those bytes were taken for the next answer.
  FakeResponse r = FakeResponse::with_body(200, std::string(5000, 'x'));
  upstream_.push(r);
  upstream_.push(FakeResponse::with_body(200, "next"));
  auto [status, body] = fetch({"HEAD", upstream_.url() + "/", {}, {}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "");
  // The connection is still in step: the next answer is read correctly.
  auto [status2, body2] = fetch({"GET", upstream_.url() + "/", {}, {}});
  EXPECT_EQ(body2, "next");
}

TEST_F(ClientTest, ExtensionMethodSurvivesARedirect) {
  upstream_.set_handler([](const testing_support::ReceivedRequest& req) {
    // A 307 keeps the method and the body, so the repeated request must still be PURGE with body
    // x, and the relative Location /b must lead to the same upstream.
    if (req.target == "/a") return FakeResponse::with_body(307, "").header("Location", "/b");
    return FakeResponse::with_body(200, req.method + " " + req.body);
  });
  auto [status, body] = fetch({"PURGE", upstream_.url() + "/a", {}, "x"});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "PURGE x");
}

}  // namespace
}  // namespace upstream_test
