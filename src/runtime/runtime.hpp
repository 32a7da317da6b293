#pragma once
// The process's asynchronous runtime: a main context run by the starting thread (the
// process's own tasks: signals, accept loops, eviction), one io_context per processor
// each run by its own worker thread, and a small pool for blocking jobs (cache
// writes, deletions). A connection and all it starts (its upstream transfer, its
// pipeline) stay on one worker: no locks are contended and no wake-ups cross threads
// on the hot path, and a long task of the process stalls no connection.

#include <functional>
#include <memory>
#include <thread>

#include "runtime/blocking.hpp"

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

  // The main context.
  boost::asio::io_context& io();
  boost::asio::io_context& io(unsigned worker);
  unsigned workers() const;
  // The workers' contexts in turn, to spread new connections.
  boost::asio::io_context& next_io();

  // Runs every context, the main one on the calling thread, until stop().
  void run();
  // Stops every task at its next suspension point; a blocking job already running
  // finishes, queued ones are dropped. Callable from a worker.
  void stop();

  // The pool for blocking jobs; handles stay valid after the runtime is gone.
  BlockingPool blocking() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True on a thread that runs one of a runtime's contexts.
bool on_runtime_thread() noexcept;

}  // namespace runtime
