/*
 * Builds the proxy application inside the test process. A fresh temporary directory holds the
 * cache database. The Store, metrics registry, upstream client and AppState are then created in
 * that order, and the API and telemetry routers are each added as a listener on one RunningServer
 * before it starts. Tests reach the app through the two ports and the accessors, and wait_for_rows
 * bridges the cache writes that happen in the background. The destructor removes the directory.
 */
#pragma once
// The proxy's two routers over a real store, client and registry, served on loopback
// ports: the application as the server builds it, without the process around it.

#include <chrono>
#include <filesystem>
#include <optional>

#include <unistd.h>

#include "cache/semantic.hpp"
#include "router/router.hpp"
#include "support/running_server.hpp"

namespace testing_support {

class TestApp {
 public:
  explicit TestApp(config::Config config, std::chrono::milliseconds head_timeout = std::chrono::seconds(60)) {
    // The process id plus a counter within the process keeps directories apart, both across
    // concurrent test processes and across several apps in one process, for example
    // palvo-app-4242-0 and then palvo-app-4242-1.
    static int counter = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("palvo-app-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
    store_.emplace(*cache::store::Store::open(
        (dir_ / "cache.db").string(),
        {config.cache_ttl, config.enable_compression, {},
         [m = metrics_](std::uint64_t rows) { m.cache_entries().set(static_cast<double>(rows)); }}));
    metrics_.set_cache_key_strategy(cache::semantic::name(config.cache_key_strategy), config.cache_window_size);
    auto client = upstream::Client::create(server_.io(), {head_timeout});
    state_.emplace(router::AppState::create(config, *store_, std::move(*client), metrics_));
    api_port_ = server_.add(router::create_router(*state_));
    telemetry_port_ = server_.add(router::create_telemetry_router(*state_));
    server_.start(2);
  }
  ~TestApp() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  unsigned short api_port() const { return api_port_; }
  unsigned short telemetry_port() const { return telemetry_port_; }
  cache::store::Store& store() { return *store_; }
  metrics::MetricsRegistry& metrics() { return metrics_; }
  const router::AppState& state() const { return *state_; }

  // Waits until the store holds `n` rows (cache writes run in the background).
  bool wait_for_rows(std::uint64_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // Only an exact match counts, so a store that already holds more than n rows keeps waiting
      // until the timeout; a failed count() is treated as not yet.
      if (auto c = store_->count(); c && *c == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  std::filesystem::path dir_;
  std::optional<cache::store::Store> store_;
  metrics::MetricsRegistry metrics_;
  RunningServer server_;
  std::optional<router::AppState> state_;
  unsigned short api_port_ = 0;
  unsigned short telemetry_port_ = 0;
};

}  // namespace testing_support
