// The descriptors the client watches and the connections it keeps: numbers that
// curl frees behind the client's back, and idle connections left after a burst.

#include <algorithm>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "client_fixture.hpp"

namespace upstream_test {
namespace {

using asio::ip::tcp;

// A host name that never resolves, so its lookup is still pending when curl first
// looks: curl watches its resolver's socket pair, then closes it without a word.
std::string unresolvable(int i) { return "http://nohost" + std::to_string(i) + ".invalid/v1/x"; }

upstream::ClientOptions one_shard(std::chrono::milliseconds head_timeout = 60000ms) {
  upstream::ClientOptions o;
  o.head_timeout = head_timeout;
  o.pool_shards = 1;
  return o;
}

// curl closes its resolver's socket pair itself, and the next socket of the process
// takes the freed number. A failed lookup reuses the numbers of the one before; then
// sockets of the client's io_context take them, and must keep their readiness events
// when the client goes away.
TEST_F(ClientTest, NumbersCurlFreedBehindTheClientsBackAreNotWatchedAnyMore) {
  tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
  std::optional<upstream::Client> c = make_client(one_shard(30s));
  for (int i = 0; i < 3; ++i) {
    auto r = run(c->send(post(unresolvable(i), "{}")), 60s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, upstream::ErrorKind::Send) << i << ": " << r.error().message;
  }

  constexpr int kPairs = 4;
  std::vector<std::unique_ptr<tcp::socket>> near, far;
  for (int i = 0; i < kPairs; ++i) {
    near.push_back(std::make_unique<tcp::socket>(io_));
    near.back()->connect(acceptor.local_endpoint());
    far.push_back(std::make_unique<tcp::socket>(acceptor.accept()));
  }
  std::vector<std::future<std::size_t>> reads;
  std::vector<char> bytes(kPairs);
  for (int i = 0; i < kPairs; ++i) {
    reads.push_back(asio::async_read(*near[i], asio::buffer(&bytes[i], 1), asio::use_future));
  }

  c.reset();
  std::this_thread::sleep_for(100ms);  // lets the pool's clean-up run on the io threads
  for (auto& s : far) asio::write(*s, asio::buffer("x", 1));
  for (int i = 0; i < kPairs; ++i) {
    ASSERT_EQ(reads[i].wait_for(10s), std::future_status::ready) << "socket " << near[i]->native_handle();
    EXPECT_EQ(reads[i].get(), 1u);
  }
}

class ClientConnectionsTest : public ClientTest {
 protected:
  // Makes `count` calls at once; how many succeeded.
  int burst(upstream::Client c, const std::string& url, int count) {
    return run([](upstream::Client cl, std::string u, int n) -> asio::awaitable<int> {
      auto ex = co_await asio::this_coro::executor;
      std::vector<std::future<bool>> calls;
      for (int i = 0; i < n; ++i) {
        calls.push_back(asio::co_spawn(
            ex,
            [](upstream::Client cc, std::string uu) -> asio::awaitable<bool> {
              auto r = co_await cc.send(post(uu, "{}"));
              if (!r) co_return false;
              auto body = co_await upstream::read_all(*r->body);
              co_return body.has_value() && r->status == 200;
            }(cl, u),
            asio::use_future));
      }
      co_return co_await count_true(std::move(calls));
    }(std::move(c), url, count));
  }
};

std::size_t open_at(const FakeUpstream& up) { return up.connections_accepted() - up.connections_closed(); }

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The upstream holds each head back a little so that the calls overlap and each
// needs a connection of its own.
TEST_F(ClientConnectionsTest, IdleConnectionsBeyondTheAllowanceCloseSoonAfterABurst) {
  upstream_.set_handler([](const testing_support::ReceivedRequest&) {
    FakeResponse r = FakeResponse::with_body(200, "ok");
    r.head_delay = 300ms;
    return r;
  });
  constexpr int kBurst = 40;
  ASSERT_EQ(burst(client(), upstream_.url() + "/v1/x", kBurst), kBurst);
  ASSERT_GT(upstream_.connections_accepted(), 16u);

  EXPECT_TRUE(wait_until([&] { return open_at(upstream_) <= 8; }, 20s)) << open_at(upstream_) << " still open";
  EXPECT_GT(open_at(upstream_), 0u) << "the idle allowance is kept";

  // curl still lists the closed ones; the next burst must not trip over them.
  EXPECT_EQ(burst(client(), upstream_.url() + "/v1/x", kBurst), kBurst);
}

// After a burst, steady load on fewer connections goes on while the spares are
// closed: the trim takes only connections that stay idle, never one the load
// keeps using.
TEST_F(ClientConnectionsTest, TrimmingSparesTheConnectionsSteadyLoadUses) {
  auto c = make_client(one_shard());
  {
    std::vector<FakeResponse> slow(30, FakeResponse::with_body(200, "ok"));
    for (auto& r : slow) {
      r.head_delay = 300ms;
      upstream_.push(r);
    }
  }
  ASSERT_EQ(burst(c, upstream_.url() + "/v1/x", 30), 30);
  const std::size_t after_burst = upstream_.connections_accepted();
  ASSERT_GE(after_burst, 20u);

  // Each loop sends its next request as soon as the last answer is read.
  constexpr int kLoops = 12;
  auto clean_loops = run(
      [](upstream::Client cl, std::string url) -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        const auto end = std::chrono::steady_clock::now() + 4s;
        std::vector<std::future<bool>> loops;
        for (int i = 0; i < kLoops; ++i) {
          loops.push_back(asio::co_spawn(
              ex,
              [](upstream::Client cc, std::string u,
                 std::chrono::steady_clock::time_point until) -> asio::awaitable<bool> {
                bool clean = true;
                while (std::chrono::steady_clock::now() < until) {
                  auto r = co_await cc.send(post(u, "{}"));
                  if (!r) {
                    clean = false;
                    continue;
                  }
                  clean = (co_await upstream::read_all(*r->body)).has_value() && clean;
                }
                co_return clean;
              }(cl, url, end),
              asio::use_future));
        }
        co_return co_await count_true(std::move(loops));
      }(c, upstream_.url() + "/v1/x"),
      60s);

  EXPECT_EQ(clean_loops, kLoops);
  // A stall of the whole machine may cost a connection or two, not a churn.
  EXPECT_LE(upstream_.connections_accepted(), after_burst + 2);
  EXPECT_TRUE(wait_until([&] { return open_at(upstream_) <= 8; }, 20s)) << open_at(upstream_) << " still open";
}

// Connection attempts to it go unanswered: its queue is full, so a call to it is still
// connecting when its head deadline ends it, and curl drops the attempt's socket
// without calling the pool's close callback.
class UnansweredListener {
 public:
  explicit UnansweredListener(asio::io_context& io) : acceptor_(io), filler_(io) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen(0);
    filler_.connect(acceptor_.local_endpoint());
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/v1/x";
  }

 private:
  tcp::acceptor acceptor_;
  tcp::socket filler_;
};

// Numbers of abandoned attempts go to other sockets of the process, which keep working
// whatever the client does next: trim its idle connections, or go away.
TEST_F(ClientConnectionsTest, AttemptsCurlDropsLeaveOtherSocketsAlone) {
  std::optional<upstream::Client> c = make_client(one_shard(2s));
  UnansweredListener unanswered(io_);
  // More than the idle allowance of their origin, so that a trim would reach some.
  constexpr int kAttempts = 12;
  EXPECT_EQ(burst(*c, unanswered.url(), kAttempts), 0);

  // The freed numbers are the lowest: the next sockets of the process take them.
  tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
  constexpr int kPairs = kAttempts;
  std::vector<std::unique_ptr<tcp::socket>> near, far;
  for (int i = 0; i < kPairs; ++i) {
    near.push_back(std::make_unique<tcp::socket>(io_));
    near.back()->connect(acceptor.local_endpoint());
    far.push_back(std::make_unique<tcp::socket>(acceptor.accept()));
  }
  auto each_pair_carries_a_byte = [&](const char* when) {
    std::vector<std::future<std::size_t>> reads;
    std::vector<char> bytes(kPairs);
    for (int i = 0; i < kPairs; ++i) {
      reads.push_back(asio::async_read(*near[i], asio::buffer(&bytes[i], 1), asio::use_future));
    }
    for (auto& s : far) {
      boost::system::error_code ignored;
      asio::write(*s, asio::buffer("x", 1), ignored);
    }
    for (int i = 0; i < kPairs; ++i) {
      ASSERT_EQ(reads[i].wait_for(10s), std::future_status::ready)
          << when << ": socket " << near[i]->native_handle();
      try {
        EXPECT_EQ(reads[i].get(), 1u) << when << ": socket " << near[i]->native_handle();
      } catch (const boost::system::system_error& e) {
        ADD_FAILURE() << when << ": socket " << near[i]->native_handle() << ": " << e.what();
      }
    }
  };

  // Connections at once to an answering upstream, more than the allowance of the two
  // origins; the trim of the spares, seen there, is the same pass that looks at the
  // abandoned attempts.
  upstream_.set_handler([](const testing_support::ReceivedRequest&) {
    FakeResponse r = FakeResponse::with_body(200, "ok");
    r.head_delay = 200ms;
    return r;
  });
  ASSERT_EQ(burst(*c, upstream_.url() + "/v1/x", 20), 20);
  ASSERT_GT(upstream_.connections_accepted(), 16u);
  ASSERT_TRUE(wait_until([&] { return open_at(upstream_) <= 8; }, 20s));
  each_pair_carries_a_byte("after the trim");

  c.reset();
  std::this_thread::sleep_for(100ms);  // lets the pool's clean-up run on the io threads
  each_pair_carries_a_byte("after the client");
}

}  // namespace
}  // namespace upstream_test
