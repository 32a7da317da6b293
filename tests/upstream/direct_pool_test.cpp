#include "upstream/direct_pool.hpp"

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using upstream::detail::Connection;
using upstream::detail::DirectPool;
using namespace std::chrono_literals;

class DirectPoolTest : public ::testing::Test {
 protected:
  // A connection to the acceptor, the peer's end in `peer`.
  std::shared_ptr<Connection> connect(tcp::socket& peer) {
    tcp::socket s(io_);
    s.connect(acceptor_.local_endpoint());
    peer = acceptor_.accept();
    return std::make_shared<Connection>(std::move(s), kOrigin);
  }
  // Runs the pool's handlers until `done` holds, at most `limit`.
  template <class F>
  bool run_until(F done, std::chrono::seconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      io_.run_for(10ms);
      io_.restart();
    }
    return true;
  }

  static inline const std::string kOrigin = "http://127.0.0.1:1";
  asio::io_context io_;
  tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::shared_ptr<DirectPool> pool_ = DirectPool::create(io_, true, 8, 60s);
};

// An idle connection whose peer closes leaves the pool by itself: no call ever
// takes it.
TEST_F(DirectPoolTest, AConnectionClosedByThePeerWhileIdleIsNeverTakenAgain) {
  tcp::socket peer(io_);
  auto c = connect(peer);
  pool_->give(c);
  io_.poll();
  io_.restart();
  ASSERT_EQ(pool_->take(kOrigin), c);
  pool_->give(c);
  io_.poll();
  io_.restart();
  peer.close();
  EXPECT_TRUE(run_until([&] { return !c->socket().is_open(); })) << "the peer's close went unnoticed";
  EXPECT_EQ(pool_->take(kOrigin), nullptr);
}

// Taking a connection ends its watch: a late completion of that watch must not
// close it under the call that holds it now.
TEST_F(DirectPoolTest, TheWatchOfAnEarlierIdleTimeLeavesTheNewOwnerAlone) {
  tcp::socket peer(io_);
  auto c = connect(peer);
  pool_->give(c);
  io_.poll();
  io_.restart();
  ASSERT_EQ(pool_->take(kOrigin), c);
  // The answer to the new owner's request arrives before the cancelled watch's
  // handler has run.
  asio::write(peer, asio::buffer("HTTP/1.1 200 OK\r\n", 17));
  io_.poll();
  EXPECT_TRUE(c->socket().is_open());
  char got[17];
  EXPECT_EQ(asio::read(c->socket(), asio::buffer(got)), sizeof got);
}

}  // namespace
