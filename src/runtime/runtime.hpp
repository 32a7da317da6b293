#pragma once
// The process's asynchronous runtime: one io_context run by one worker thread per
// processor, and a small pool for blocking jobs (cache writes, deletions).

#include <functional>
#include <memory>
#include <thread>

namespace boost::asio {
class io_context;
}

namespace runtime {

class Runtime {
 public:
  explicit Runtime(unsigned workers = std::thread::hardware_concurrency());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io();
  unsigned workers() const;

  // Runs the io_context on the worker threads and the calling thread until stop().
  void run();
  // Stops every task at its next suspension point; a blocking job already running
  // finishes, queued ones are dropped.
  void stop();

  void spawn_blocking(std::function<void()> job);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The runtime of this process, once one is constructed; nullptr before.
Runtime* current() noexcept;

// True on a worker thread of the current runtime.
bool on_runtime_thread() noexcept;

// On the blocking pool when called from a runtime thread, else on a new thread.
void spawn_blocking(std::function<void()> job);

}  // namespace runtime
