#include "runtime/blocking.hpp"

#include <system_error>
#include <thread>

#include <boost/asio/post.hpp>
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

}  // namespace runtime
