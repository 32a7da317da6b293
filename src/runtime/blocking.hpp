#pragma once
// Where blocking jobs (cache writes, deletions, sweeps) run. The owner of the runtime
// hands a handle on its pool to whatever needs one; a default handle starts a thread
// per job, which serves tests and tools that run without a runtime.

#include <chrono>
#include <functional>
#include <memory>

namespace boost::asio {
class thread_pool;
}

namespace runtime {

class BlockingPool {
 public:
  BlockingPool() = default;
  explicit BlockingPool(std::shared_ptr<boost::asio::thread_pool> pool) noexcept : pool_(std::move(pool)) {}

  // Never blocks the caller. A job posted after the pool stopped is dropped unrun.
  void post(std::function<void()> job) const;
  // The same once `delay` has passed; no thread is held meanwhile.
  void post_after(std::chrono::steady_clock::duration delay, std::function<void()> job) const;

 private:
  std::shared_ptr<boost::asio::thread_pool> pool_;
};

}  // namespace runtime
