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
std::atomic<Runtime*> g_current{nullptr};
thread_local bool t_runtime_thread = false;
constexpr std::size_t kBlockingThreads = 4;
}  // namespace

struct Runtime::Impl {
  explicit Impl(unsigned n) : workers(std::max(1u, n)), io(static_cast<int>(workers)), pool(kBlockingThreads) {}
  unsigned workers;
  boost::asio::io_context io;
  boost::asio::thread_pool pool;
  std::vector<std::thread> threads;
};

Runtime::Runtime(unsigned workers) : impl_(std::make_unique<Impl>(workers)) { g_current.store(this); }

Runtime::~Runtime() {
  stop();
  Runtime* self = this;
  g_current.compare_exchange_strong(self, nullptr);
}

boost::asio::io_context& Runtime::io() { return impl_->io; }
unsigned Runtime::workers() const { return impl_->workers; }

void Runtime::run() {
  auto guard = boost::asio::make_work_guard(impl_->io);
  for (unsigned i = 1; i < impl_->workers; ++i) {
    impl_->threads.emplace_back([this] {
      t_runtime_thread = true;
      impl_->io.run();
    });
  }
  t_runtime_thread = true;
  impl_->io.run();
  t_runtime_thread = false;
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
}

void Runtime::stop() {
  impl_->io.stop();
  impl_->pool.stop();
  impl_->pool.join();
}

void Runtime::spawn_blocking(std::function<void()> job) { boost::asio::post(impl_->pool, std::move(job)); }

Runtime* current() noexcept { return g_current.load(); }

bool on_runtime_thread() noexcept { return t_runtime_thread; }

void spawn_blocking(std::function<void()> job) {
  Runtime* rt = current();
  if (rt != nullptr && on_runtime_thread()) {
    rt->spawn_blocking(std::move(job));
    return;
  }
  std::thread(std::move(job)).detach();
}

}  // namespace runtime
