/*
 * Runs blocking jobs on the shared thread pool when the handle has one, otherwise on a fresh
 * detached thread per job. A delayed job waits on a timer in the pool, or sleeps in its own
 * thread.
 */
#include "runtime/blocking.hpp"

#include <system_error>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

namespace runtime {

void BlockingPool::post(std::function<void()> job) const {
  if (pool_) {
    boost::asio::post(*pool_, std::move(job));
    return;
  }
  try {
    std::thread(std::move(job)).detach();
  } catch (const std::system_error&) {
    // No thread to run it on: the job is dropped, as on a stopped pool.
  }
}

void BlockingPool::post_after(std::chrono::steady_clock::duration delay, std::function<void()> job) const {
  if (delay <= std::chrono::steady_clock::duration::zero()) {
    post(std::move(job));
    return;
  }
  if (pool_) {
    auto timer = std::make_shared<boost::asio::steady_timer>(pool_->get_executor(), delay);
    // The handler holds the timer's shared pointer, which keeps the timer alive until it fires.
    // The error code is ignored, so the job runs however the wait ends.
    timer->async_wait([timer, job = std::move(job)](const boost::system::error_code&) { job(); });
    return;
  }
  // Without a pool, the job's own detached thread waits out the delay and then runs it.
  post([delay, job = std::move(job)] {
    std::this_thread::sleep_for(delay);
    job();
  });
}

}  // namespace runtime
