// The HTTP server on loopback: what a failure leaves behind, the deadlines on the
// client side, the drain with its grace, and the heads of streamed answers.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/raw_http.hpp"
#include "support/running_server.hpp"
#include "test_routes.hpp"

namespace http::testing {
namespace {

using testing_support::body_of;
using testing_support::chunked_complete;
using testing_support::dechunk;
using testing_support::header_of;
using testing_support::RawClient;
using testing_support::status_of;

Deadlines fast() {
  Deadlines d;
  d.between_bytes = 300ms;
  d.keep_alive = 300ms;
  d.write_stall = 300ms;
  d.shutdown_grace = 1500ms;
  d.tick = 50ms;
  return d;
}

struct Served {
  explicit Served(Deadlines d = fast()) : seen(std::make_shared<Seen>()), server(test_routes(seen), d) {}
  unsigned short port() const { return server.port(); }
  std::size_t open() const { return server.server().open_connections(); }
  std::shared_ptr<Seen> seen;
  testing_support::RunningServer server;
};

TEST(ServerFailures, AThrowLeavesNoConnectionBehind) {
  Served s;
  // A field Beast would throw on is left out; the rest of the answer goes out.
  RawClient unwritable(s.port());
  unwritable.send(get("/huge-header", "GET", "1.0"));
  std::string r = unwritable.read_to_close(5s);
  EXPECT_TRUE(unwritable.closed());
  EXPECT_EQ(status_of(r), 200);
  EXPECT_EQ(r.find("x-huge"), std::string::npos);
  // The head went out: the close alone ends the body, short of its last chunk.
  RawClient broken(s.port());
  broken.send(get("/throws"));
  r = broken.read_to_close(5s);
  EXPECT_TRUE(broken.closed());
  EXPECT_EQ(status_of(r), 200);
  EXPECT_EQ(dechunk(body_of(r)), "first\n");
  EXPECT_FALSE(chunked_complete(body_of(r)));

  EXPECT_TRUE(eventually([&] { return s.open() == 0; }));
  EXPECT_TRUE(s.server.stop(2s));
}

TEST(ServerDeadlines, StalledClientsAreClosed) {
  struct Case {
    const char* name;
    std::string sent;
    int status;  // of what arrives before the close; 0: nothing
  } cases[] = {
      {"silent from the start", "", 0},
      {"silent after an answer", get("/ok"), 200},
      {"head cut short", "GET /ok HTTP/1.1\r\nHo", 0},
      {"body cut short", "POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", 0},
  };
  Served s;
  for (const auto& c : cases) {
    RawClient client(s.port());
    client.send(c.sent);
    std::string r = client.read_to_close(5s);
    EXPECT_TRUE(client.closed()) << c.name;
    EXPECT_EQ(status_of(r), c.status) << c.name;
  }
  EXPECT_TRUE(eventually([&] { return s.open() == 0; }));
}

TEST(ServerDeadlines, AWriteThatMovesNothingIsCutAndItsStreamDropped) {
  Served s;
  RawClient reader_gone_quiet(s.port());
  reader_gone_quiet.send(get("/endless"));  // and never reads
  EXPECT_TRUE(eventually([&] { return s.seen->dropped.load() == 1; }, 10s));
  EXPECT_TRUE(eventually([&] { return s.open() == 0; }));
}

TEST(ServerDeadlines, SlowButLiveTrafficIsNeverCut) {
  // Every gap of the stream outlasts every limit: waits on a stream have none.
  Served s;
  RawClient streamed(s.port());
  streamed.send(get("/slow"));
  std::string r = streamed.read_until("0\r\n\r\n", 10s);
  EXPECT_EQ(dechunk(body_of(r)), "tick\ntick\ntick\n");
  EXPECT_TRUE(chunked_complete(body_of(r)));

  // A head sent a byte at a time takes longer than the limit between bytes, in all.
  Deadlines d = fast();
  d.between_bytes = 1s;
  Served patient(d);
  RawClient trickle(patient.port());
  std::string head = get("/ok");
  for (char ch : head) {
    trickle.send(std::string(1, ch));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(body_of(trickle.read_until("ok", 5s)), "ok");
}

// Each byte well within the limit between bytes, the head still has to be whole in
// time; a body only has to keep moving.
TEST(ServerDeadlines, AHeadMustArriveWholeInTimeABodyNeedNot) {
  Deadlines d = fast();
  d.between_bytes = 1s;
  d.whole_head = 600ms;
  Served s(d);
  RawClient trickle(s.port());
  std::string got;
  for (char ch : get("/ok")) {  // 30 bytes, 100 ms apart
    trickle.send(std::string(1, ch));
    got = trickle.read_to_close(100ms);
    if (trickle.closed()) break;
  }
  EXPECT_TRUE(trickle.closed());
  EXPECT_EQ(got, "");

  RawClient upload(s.port());
  upload.send("POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 15\r\n\r\n");
  for (int i = 0; i < 15; ++i) {
    std::this_thread::sleep_for(100ms);
    upload.send("b");
  }
  EXPECT_EQ(body_of(upload.read_until("ok", 5s)), "ok");
}

// Bytes no request head can hold are answered at once, not after a time-out.
TEST(ServerHeads, HeadsThatCannotBeValidAreRefusedAtOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    int status;
  } cases[] = {
      {"bare line feeds", {"GET /ok HTTP/1.1\nHost: x\n\n"}, 400},
      {"a bare line feed after the request line", {"GET /ok HTTP/1.1\r\nHost: x\n"}, 400},
      {"a bare carriage return", {"GET /ok HTTP/1.1\rHost: x"}, 400},
      {"a control byte in a field", {"GET /ok HTTP/1.1\r\nHost: x\x01"}, 400},
      {"binary", {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)}, 400},
      {"no method", {" /ok HTTP/1.1\r\n"}, 400},
      // What may still become a head waits for the rest.
      {"cut after a carriage return", {"GET /ok HTTP/1.1\r", "\nHost: x\r", "\n\r\n"}, 200},
      {"a field value beyond ASCII", {"GET /ok HTTP/1.1\r\nHost: x\r\nX-Name: caf\xc3\xa9\r\n\r\n"}, 200},
  };
  Served s;
  for (const auto& c : cases) {
    RawClient client(s.port());
    for (const auto& piece : c.pieces) {
      client.send(piece);
      client.read_to_close(50ms);
    }
    std::string r = c.status == 200 ? client.read_until("ok", 2s) : client.read_to_close(2s);
    EXPECT_EQ(status_of(r), c.status) << c.name;
    if (c.status == 400) {
      EXPECT_TRUE(client.closed()) << c.name;
    }
  }
}

TEST(ServerShutdown, InFlightRequestsGetTheGraceThenTheRestIsClosed) {
  Served s;
  RawClient idle(s.port());
  RawClient quick(s.port());
  RawClient stuck(s.port());
  quick.send(get("/wait/100"));
  stuck.send(get("/wait/60000"));
  ASSERT_TRUE(eventually([&] { return s.seen->started.load() == 2; }));

  EXPECT_TRUE(s.server.stop(10s));
  std::string answered = quick.read_to_close(5s);
  EXPECT_EQ(status_of(answered), 200);
  EXPECT_EQ(body_of(answered), "waited");
  EXPECT_EQ(stuck.read_to_close(5s), "");
  EXPECT_TRUE(stuck.closed());
  EXPECT_EQ(idle.read_to_close(5s), "");
  EXPECT_TRUE(idle.closed());
  EXPECT_TRUE(eventually([&] { return s.seen->cancelled.load() == 1; }));
}

// The stop can come just as an accept completes; the accepting loop must still end, or
// the process never exits.
TEST(ServerShutdown, AStopAmidAcceptsIsNeverLost) {
  for (int round = 0; round < 40; ++round) {
    Served s;
    std::atomic<bool> done{false};
    std::thread knocking([&] {
      while (!done.load()) {
        try {
          RawClient knock(s.port());
        } catch (const std::exception&) {
          // refused once the listener is closed
        }
      }
    });
    std::this_thread::sleep_for(5ms);
    const bool stopped = s.server.stop(5s);
    done = true;
    knocking.join();
    ASSERT_TRUE(stopped) << "round " << round;
  }
}

TEST(StreamedHeads, FramingFitsTheRequestAndTheStatus) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string coding;  // transfer-encoding sent
    std::string body;    // the bytes after the head, up to the next answer
    bool reusable;       // a request pipelined behind it is answered
  } cases[] = {
      {"GET", get("/stream/200"), 200, "chunked", "5\r\ntick\n\r\n0\r\n\r\n", true},
      {"HEAD", get("/stream/200", "HEAD"), 200, "", "", true},
      {"204", get("/stream/204"), 204, "", "", true},
      {"304", get("/stream/304"), 304, "", "", true},
      {"HTTP/1.0", get("/stream/200", "GET", "1.0"), 200, "", "tick\n", false},
  };
  Served s;
  for (const auto& c : cases) {
    RawClient client(s.port());
    client.send(c.request + (c.reusable ? get("/ok") : ""));
    std::string r = c.reusable ? client.read_until("\r\n\r\nok", 5s) : client.read_to_close(5s);
    EXPECT_EQ(status_of(r), c.status) << c.name;
    EXPECT_EQ(header_of(r, "transfer-encoding"), c.coding) << c.name;
    EXPECT_EQ(header_of(r, "content-length"), "") << c.name;  // the length is not known
    EXPECT_EQ(header_of(r, "x-injected"), "") << c.name;
    EXPECT_EQ(header_of(r, "content-type"), "text/plain") << c.name;
    std::string rest = body_of(r);
    EXPECT_EQ(rest.substr(0, c.body.size()), c.body) << c.name;
    if (c.reusable) {
      EXPECT_TRUE(rest.substr(c.body.size()).starts_with("HTTP/1.1 200 OK\r\n")) << c.name << ": " << r;
    } else {
      EXPECT_EQ(rest, c.body) << c.name;
      EXPECT_EQ(header_of(r, "connection"), "close") << c.name;
    }
  }
}

}  // namespace
}  // namespace http::testing
