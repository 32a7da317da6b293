#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

namespace server {

// A wait for the process to be asked to stop (Ctrl+C, or the terminate signal where
// there is one). The signals are caught from construction on, so no signal between
// start-up and the first wait ends the process by its default action.
class ShutdownSignal {
 public:
  explicit ShutdownSignal(const boost::asio::any_io_executor& executor);

  // Ends the wait, begun or not, as the signal would but without its log line. On the
  // executor the wait runs on.
  void cancel();

  std::shared_ptr<boost::asio::signal_set> set;  // null when setting up failed
  bool cancelled = false;
};

// Completes on the signal and logs "shutdown signal received"; completes at once when the
// signals could not be caught (the listener then stops as if one had arrived).
boost::asio::awaitable<void> shutdown_signal(const ShutdownSignal& installed);

// When the first shutdown signal was received; now when none was.
std::chrono::steady_clock::time_point stop_requested_at();

// Keeps the signals ignored until the process ends, after the runtime has stopped.
void ignore_shutdown_signals();

}  // namespace server
