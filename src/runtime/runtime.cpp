/*
 * Owns one main io_context, one io_context per worker and a blocking pool of four threads. run()
 * holds work guards on every context, starts one thread per worker and runs the main context on
 * the caller. When the main context returns, run() stops the workers and joins their threads.
 * stop() halts all contexts and stops and joins the pool. A thread-local flag marks the threads
 * that run a context.
 */
#include "runtime/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace runtime {

namespace {
thread_local bool t_runtime_thread = false;
constexpr std::size_t kBlockingThreads = 4;
}  // namespace

struct Runtime::Impl {
  // A concurrency hint of 1 tells each context it is run by a single thread.
  explicit Impl(unsigned n) : main(1), pool(std::make_shared<boost::asio::thread_pool>(kBlockingThreads)) {
    // hardware_concurrency may return 0; at least one worker context always exists, so next_io's
    // modulo never divides by zero.
    for (unsigned i = 0; i < std::max(1u, n); ++i) ios.push_back(std::make_unique<boost::asio::io_context>(1));
  }
  boost::asio::io_context main;
  std::vector<std::unique_ptr<boost::asio::io_context>> ios;
  std::atomic<unsigned> next{0};
  std::shared_ptr<boost::asio::thread_pool> pool;
  std::vector<std::thread> threads;
};

Runtime::Runtime(unsigned workers) : impl_(std::make_unique<Impl>(workers)) {}

Runtime::~Runtime() { stop(); }

boost::asio::io_context& Runtime::io() { return impl_->main; }
boost::asio::io_context& Runtime::io(unsigned worker) { return *impl_->ios.at(worker); }
unsigned Runtime::workers() const { return static_cast<unsigned>(impl_->ios.size()); }

boost::asio::io_context& Runtime::next_io() {
  // Relaxed order is enough because only the spreading matters. When the counter wraps, the
  // rotation simply goes on.
  unsigned i = impl_->next.fetch_add(1, std::memory_order_relaxed);
  return *impl_->ios[i % impl_->ios.size()];
}

void Runtime::run() {
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<Guard> guards;
  // The guards keep each context running while it has no work. The main context returns only
  // through stop().
  guards.push_back(boost::asio::make_work_guard(impl_->main));
  for (auto& io : impl_->ios) {
    guards.push_back(boost::asio::make_work_guard(*io));
    impl_->threads.emplace_back([ctx = io.get()] {
      t_runtime_thread = true;
      ctx->run();
    });
  }
  t_runtime_thread = true;
  impl_->main.run();
  t_runtime_thread = false;
  // Workers are stopped and joined before the thread list is cleared, so a later run() starts from
  // an empty list.
  for (auto& io : impl_->ios) io->stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
}

void Runtime::stop() {
  impl_->main.stop();
  for (auto& io : impl_->ios) io->stop();
  impl_->pool->stop();
  impl_->pool->join();
}

BlockingPool Runtime::blocking() const { return BlockingPool(impl_->pool); }

bool on_runtime_thread() noexcept { return t_runtime_thread; }

}  // namespace runtime
