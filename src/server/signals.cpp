/*
 * Catches the shutdown signals (SIGINT, plus SIGTERM outside Windows) through Asio signal sets and
 * records when the first one arrived. Each ShutdownSignal owns a set that a global list also
 * holds. shutdown_signal waits on it, and cancel ends that wait early. stop_requested_at then
 * bounds the exit work, and ignore_shutdown_signals releases the sets at the very end.
 */
#include "server/signals.hpp"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.hpp"

namespace server {

namespace {

std::vector<int> shutdown_signal_numbers() {
#if defined(_WIN32)
  return {SIGINT};
#else
  return {SIGINT, SIGTERM};
#endif
}

// Signal sets stay registered after their wait completed, so a second signal during the
// drain is caught too.
std::mutex g_sets_mutex;
std::vector<std::shared_ptr<boost::asio::signal_set>> g_sets;

// Steady-clock ticks of the first shutdown signal; 0 until one came.
std::atomic<std::chrono::steady_clock::rep> g_stop_requested{0};

}  // namespace

ShutdownSignal::ShutdownSignal(const boost::asio::any_io_executor& executor) {
  auto set = std::make_shared<boost::asio::signal_set>(executor);
  for (int sig : shutdown_signal_numbers()) {
    boost::system::error_code ec;
    set->add(sig, ec);
    // On a failed add the constructor returns before publishing the set, so `set` stays null and
    // shutdown_signal completes at once.
    if (ec) {
      std::fprintf(stderr, "%s: %s\n", sig == SIGINT ? "failed to install Ctrl+C handler" : "failed to install signal handler",
                   ec.message().c_str());
      return;
    }
  }
  std::lock_guard lock(g_sets_mutex);
  g_sets.push_back(set);
  this->set = std::move(set);
}

void ShutdownSignal::cancel() {
  cancelled = true;
  if (set) set->cancel();
}

boost::asio::awaitable<void> shutdown_signal(const ShutdownSignal& installed) {
  auto set = installed.set;
  // A cancel that came before the wait began returns here without waiting or logging.
  if (!set || installed.cancelled) co_return;
  auto [ec, sig] = co_await set->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  // cancel() calls set->cancel(), which completes the wait with an error code, so a cancelled wait
  // is neither logged nor timed.
  if (ec || installed.cancelled) co_return;  // stopped otherwise
  std::chrono::steady_clock::rep none = 0;
  // Exchanging only from 0 keeps the first signal's time: a second signal finds a nonzero value
  // and leaves it.
  g_stop_requested.compare_exchange_strong(none, std::chrono::steady_clock::now().time_since_epoch().count());
  logging::info("palvo_proxy::server", "shutdown signal received");
}

std::chrono::steady_clock::time_point stop_requested_at() {
  const auto ticks = g_stop_requested.load();
  // With no signal the grace counts from now, so finish_cache_writes gets all of it.
  if (ticks == 0) return std::chrono::steady_clock::now();
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
}

void ignore_shutdown_signals() {
  for (int sig : shutdown_signal_numbers()) std::signal(sig, SIG_IGN);
  std::lock_guard lock(g_sets_mutex);
  g_sets.clear();
}

}  // namespace server
