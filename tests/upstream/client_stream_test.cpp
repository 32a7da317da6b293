// Streamed bodies: chunks as they arrive, back pressure, and cancellation from the
// consumer's side.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "client_fixture.hpp"

namespace upstream_test {
namespace {

struct FramingCase {
  const char* name;
  FakeResponse::Framing framing;
};

class ClientFramingTest : public ClientTest, public ::testing::WithParamInterface<FramingCase> {};

// SSE frames split across pieces, CR LF endings: bytes arrive unchanged, and the
// first piece is delivered while the upstream is still waiting to send the rest.
TEST_P(ClientFramingTest, ChunksArriveBeforeTheEndAndUnchanged) {
  const std::vector<std::string> pieces = {"data: {\"a\":1}\r", "\n\r\ndata: {\"b\"", ":2}\n\n", "data: [DONE]\n\n"};
  FakeResponse r;
  r.framing = GetParam().framing;
  r.header("Content-Type", "text/event-stream");
  for (std::size_t i = 0; i < pieces.size(); ++i) r.piece(pieces[i], i == 0 ? 0ms : 150ms);
  upstream_.push(r);

  struct Seen {
    std::string first;
    std::uint64_t written_at_first = 0;
    std::string all;
    bool ended = false;
  };
  auto seen = run([](upstream::Client c, std::string url, FakeUpstream& up) -> asio::awaitable<Seen> {
    Seen s;
    auto resp = co_await c.send(post(url, "{}"));
    if (!resp) co_return s;
    for (;;) {
      auto item = co_await resp->body->next();
      if (item.is_chunk()) {
        if (s.first.empty()) {
          s.first = item.data;
          s.written_at_first = up.body_bytes_written();
        }
        s.all += item.data;
        continue;
      }
      s.ended = item.is_end();
      co_return s;
    }
  }(client(), upstream_.url() + "/v1/chat/completions", upstream_));

  std::string joined;
  for (const auto& p : pieces) joined += p;
  EXPECT_TRUE(seen.ended);
  EXPECT_EQ(seen.all, joined);
  EXPECT_EQ(seen.first, pieces[0]);
  EXPECT_LT(seen.written_at_first, joined.size());
}

INSTANTIATE_TEST_SUITE_P(Framings, ClientFramingTest,
                         ::testing::Values(FramingCase{"chunked", FakeResponse::Framing::Chunked},
                                           FramingCase{"content_length", FakeResponse::Framing::ContentLength},
                                           FramingCase{"until_close", FakeResponse::Framing::UntilClose}),
                         [](const auto& p) { return std::string(p.param.name); });

FakeResponse endless_stream() {
  FakeResponse r;
  r.framing = FakeResponse::Framing::Chunked;
  for (int i = 0; i < 200; ++i) r.piece("data: tick\n\n", i == 0 ? 0ms : 50ms);
  return r;
}

TEST_F(ClientTest, DroppingTheBodyClosesTheUpstreamConnection) {
  upstream_.push(endless_stream());
  auto got = run([](upstream::Client c, std::string url) -> asio::awaitable<std::string> {
    auto resp = co_await c.send(post(url, "{}"));
    if (!resp) co_return "send failed";
    auto item = co_await resp->body->next();
    co_return item.data;  // the body is dropped here
  }(client(), upstream_.url() + "/"));
  EXPECT_EQ(got, "data: tick\n\n");
  EXPECT_TRUE(upstream_.wait_for_closed(1, 1s));
}

TEST_F(ClientTest, DroppingTheCallBeforeTheHeadClosesTheConnection) {
  using namespace asio::experimental::awaitable_operators;
  FakeResponse hang;
  hang.hang = true;
  upstream_.push(hang);
  auto outcome = run([](upstream::Client c, std::string url) -> asio::awaitable<std::size_t> {
    asio::steady_timer t(co_await asio::this_coro::executor, 150ms);
    auto v = co_await (c.send(post(url, "{}")) || t.async_wait(asio::use_awaitable));
    co_return v.index();
  }(client(), upstream_.url() + "/"));
  EXPECT_EQ(outcome, 1u);
  EXPECT_TRUE(upstream_.wait_for_closed(1, 1s));
  // The pool is still in working order afterwards.
  auto [status, body] = fetch(post(upstream_.url() + "/", "{}"));
  EXPECT_EQ(status, 200);
}

TEST_F(ClientTest, FailureMidBodyIsAnErrorItem) {
  FakeResponse r;
  r.header("Content-Length", "1000");
  r.piece("partial");
  r.abort_mid_body = true;
  upstream_.push(r);
  auto resp = send(post(upstream_.url() + "/", "{}"));
  ASSERT_TRUE(resp.has_value());
  auto first = run(resp->body->next());
  ASSERT_TRUE(first.is_chunk());
  EXPECT_EQ(first.data, "partial");
  auto second = run(resp->body->next());
  ASSERT_TRUE(second.is_error());
  EXPECT_EQ(second.error_kind, "connection reset");
  EXPECT_FALSE(second.data.empty());
}

// A consumer on another executor than the pool's strand goes on on its own after
// each wait, and its cancellation reaches the body's read even when it comes while
// the read is on its way to the pool's strand: the read ends, and the upstream
// connection is closed, instead of waiting for bytes that may not come.
TEST_F(ClientTest, ConsumerElsewhereKeepsItsExecutorAndCancelsTheRead) {
  // Its own client, with a strand for the pool as on a context of several threads,
  // but on this thread only: handlers run in the order they were queued.
  if (road_ != Road::Strand) GTEST_SKIP() << "one road is enough";
  // The first chunk comes only once the head is in, so that the first read waits too.
  auto after_head = std::make_shared<testing_support::Gate>();
  auto never = std::make_shared<testing_support::Gate>();
  FakeResponse r;
  r.framing = FakeResponse::Framing::Chunked;
  r.piece_after(after_head, "data: a\n\n").piece_after(never, "data: b\n\n");
  upstream_.push(r);
  asio::io_context io(1);
  auto client = upstream::Client::create(io);
  ASSERT_TRUE(client.has_value());
  struct Sent {
    std::optional<upstream::Response> resp;
    bool home_after_send = false;
    bool home_after_read = false;
  };
  std::optional<Sent> sent;
  auto home = asio::make_strand(io);
  asio::co_spawn(
      home,
      [](upstream::Client c, std::string url, asio::strand<asio::io_context::executor_type> h,
         std::shared_ptr<testing_support::Gate> gate) -> asio::awaitable<Sent> {
        Sent out;
        auto got = co_await c.send(post(url, "{}"));
        out.home_after_send = h.running_in_this_thread();
        if (!got) co_return out;
        gate->open();
        auto first = co_await got->body->next();
        out.home_after_read = h.running_in_this_thread();
        if (first.is_chunk()) out.resp = std::move(*got);
        co_return out;
      }(*client, upstream_.url() + "/", home, after_head),
      [&sent](std::exception_ptr, Sent got) { sent = std::move(got); });
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!sent && std::chrono::steady_clock::now() < give_up) io.run_one_for(100ms);
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(sent->home_after_send);
  EXPECT_TRUE(sent->home_after_read);
  ASSERT_TRUE(sent->resp.has_value());
  auto& resp = sent->resp;

  // The read cannot move over at once from another context, as from a thread while
  // the pool's strand runs on another.
  asio::io_context consumer(1);
  asio::cancellation_signal leave;
  std::optional<runtime::StreamItem> second;
  auto reader = [](runtime::ByteStream& body, asio::cancellation_signal& signal) -> asio::awaitable<runtime::StreamItem> {
    co_await asio::this_coro::throw_if_cancelled(false);  // as the server's connection task
    // Queued before the read moves over, so it runs while the read is between the two.
    asio::post(co_await asio::this_coro::executor, [&signal] { signal.emit(asio::cancellation_type::terminal); });
    co_return co_await body.next();
  };
  asio::co_spawn(consumer, reader(*resp->body, leave),
                 asio::bind_cancellation_slot(leave.slot(), [&second](std::exception_ptr, runtime::StreamItem item) {
                   second = std::move(item);
                 }));
  consumer.poll();
  while (!second && std::chrono::steady_clock::now() < give_up) {
    io.run_one_for(20ms);
    consumer.poll();
  }
  ASSERT_TRUE(second.has_value()) << "the read went on waiting for the upstream";
  EXPECT_TRUE(second->is_error());
  EXPECT_EQ(second->error_kind, "cancelled");
  EXPECT_TRUE(upstream_.wait_for_closed(1, 10s));
}

// A consumer that stops pulling holds the upstream back instead of making the
// client buffer the answer; pulling again delivers the rest intact.
TEST_F(ClientTest, SlowConsumerPausesTheTransfer) {
  constexpr std::size_t kSize = 16u << 20;
  std::string payload(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) payload[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  FakeResponse r;
  r.piece(payload);
  r.send_buffer = 64 * 1024;
  upstream_.push(r);

  auto resp = send(post(upstream_.url() + "/", "{}"));
  ASSERT_TRUE(resp.has_value());
  auto first = run(resp->body->next());
  ASSERT_TRUE(first.is_chunk());
  std::this_thread::sleep_for(1s);
  const std::uint64_t written = upstream_.body_bytes_written();
  EXPECT_LT(written, kSize / 4) << "the client kept reading while nobody pulled";

  auto rest = run(upstream::read_all(*resp->body));
  ASSERT_TRUE(rest.has_value()) << rest.error().message;
  EXPECT_EQ(first.data.size() + rest->size(), kSize);
  EXPECT_TRUE(payload.compare(0, first.data.size(), first.data) == 0);
  EXPECT_TRUE(payload.compare(first.data.size(), std::string::npos, *rest) == 0);
}

// Hundreds of calls at once, a third of them cancelled while they wait for the head
// and a third while the body comes: a cancelled call closes its own connection only,
// and every call left reads exactly its own answer to the end.
TEST_F(ClientTest, CancelledCallsNeverReachAnotherCallsConnection) {
  // A call raced against a timer is cancelled from the timer's thread. On a context of
  // several threads the call's own waits run elsewhere meanwhile, so the cancellation
  // would cross threads, which Asio does not allow; the server runs one thread per
  // context, the road this test takes as "thread".
  if (road_ != Road::Thread) GTEST_SKIP() << "cancellation across threads";
  using namespace asio::experimental::awaitable_operators;
  upstream_.set_handler([](const testing_support::ReceivedRequest& req) {
    FakeResponse r;
    r.framing = FakeResponse::Framing::Chunked;
    r.head_delay = std::chrono::milliseconds(req.body.size() % 3);
    for (int i = 0; i < 4; ++i) r.piece(req.target + ";", std::chrono::milliseconds(i % 2));
    return r;
  });
  constexpr int kCalls = 300;
  auto outcome = run(
      [](upstream::Client c, std::string base) -> asio::awaitable<std::pair<int, int>> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<std::future<bool>> whole;
        std::vector<std::future<bool>> cut;
        for (int i = 0; i < kCalls; ++i) {
          const std::string path = "/n/" + std::to_string(i);
          auto call = [](upstream::Client cl, std::string url, std::string target, int n) -> asio::awaitable<bool> {
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(n % 4));
            if (n % 3 == 0) {
              (void)co_await (cl.send(post(url, std::string(n % 5, 'x'))) || t.async_wait(asio::use_awaitable));
              co_return true;
            }
            auto r = co_await cl.send(post(url, std::string(n % 5, 'x')));
            if (!r || r->status != 200) co_return false;
            if (n % 3 == 1) {
              (void)co_await (upstream::read_all(*r->body) || t.async_wait(asio::use_awaitable));
              co_return true;
            }
            auto body = co_await upstream::read_all(*r->body);
            co_return body && *body == target + ";" + target + ";" + target + ";" + target + ";";
          }(c, base + path, path, i);
          (i % 3 == 2 ? whole : cut).push_back(asio::co_spawn(ex, std::move(call), asio::use_future));
        }
        const int whole_ok = co_await count_true(std::move(whole));
        const int cut_ok = co_await count_true(std::move(cut));
        co_return std::pair<int, int>{whole_ok, cut_ok};
      }(client(), upstream_.url()),
      60s);
  EXPECT_EQ(outcome.first, kCalls / 3);
  EXPECT_EQ(outcome.second, kCalls - kCalls / 3);
  // The pool is in working order afterwards.
  auto [status, body] = fetch(post(upstream_.url() + "/after", "{}"));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "/after;/after;/after;/after;");
}

}  // namespace
}  // namespace upstream_test
