#pragma once

#include <boost/asio/awaitable.hpp>

namespace server {

// Completes once the process is asked to stop (Ctrl+C, or the terminate signal where
// there is one) and logs "shutdown signal received". From the first wait on, those
// signals no longer end the process by their default action.
boost::asio::awaitable<void> shutdown_signal();

// Keeps the signals caught until the process ends, after the runtime has stopped.
void ignore_shutdown_signals();

}  // namespace server
