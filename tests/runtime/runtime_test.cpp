#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace {

// Connections are spread over the workers in turn; the main context, which carries
// the process's own tasks, never gets one.
TEST(Runtime, ConnectionsGoToEveryWorkerButNotToTheMainContext) {
  runtime::Runtime rt(3);
  ASSERT_EQ(rt.workers(), 3u);
  std::set<boost::asio::io_context*> seen;
  for (int i = 0; i < 6; ++i) seen.insert(&rt.next_io());
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen.contains(&rt.io()));
  for (unsigned w = 0; w < rt.workers(); ++w) EXPECT_TRUE(seen.contains(&rt.io(w)));
}

// Each worker runs on a thread of its own, and a stop asked from inside a worker
// ends run() on the starting thread (no worker is left running, nothing deadlocks).
TEST(Runtime, WorkersRunOnTheirOwnThreadsAndAStopFromOneEndsTheRun) {
  runtime::Runtime rt(4);
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::atomic<unsigned> ran{0};
  for (unsigned w = 0; w < rt.workers(); ++w) {
    boost::asio::post(rt.io(w), [&] {
      EXPECT_TRUE(runtime::on_runtime_thread());
      {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      if (ran.fetch_add(1) + 1 == rt.workers()) rt.stop();
    });
  }
  rt.run();
  EXPECT_EQ(ran.load(), rt.workers());
  EXPECT_EQ(threads.size(), rt.workers());
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

// A delayed job runs once its delay has passed, and holds no thread of the pool
// meanwhile: on a pool of one thread, a job posted after it runs first.
TEST(BlockingPool, ADelayedJobWaitsWithoutHoldingAThread) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kDelay = std::chrono::milliseconds(300);
  auto pool = std::make_shared<boost::asio::thread_pool>(1);
  const std::pair<const char*, runtime::BlockingPool> pools[] = {{"a pool", runtime::BlockingPool(pool)},
                                                                 {"a thread per job", runtime::BlockingPool()}};
  for (const auto& [name, blocking] : pools) {
    SCOPED_TRACE(name);
    std::atomic<bool> later_ran{false};
    std::promise<bool> delayed;  // whether the other job had run by then
    const auto posted = Clock::now();
    blocking.post_after(kDelay, [&] {
      EXPECT_GE(Clock::now() - posted, kDelay);
      delayed.set_value(later_ran.load());
    });
    blocking.post([&] { later_ran = true; });
    auto ran = delayed.get_future();
    ASSERT_EQ(ran.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(ran.get());
  }
  pool->join();
}

}  // namespace
