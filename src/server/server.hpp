#pragma once
// The built server: the store, the configuration and the two routers, served on the
// proxy listener and, with metrics on, the telemetry listener.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cache/store.hpp"
#include "config/config.hpp"
#include "http/route_table.hpp"
#include "util/result.hpp"

namespace runtime {
class Runtime;
}

namespace server {

// A start-up failure; `debug` is what main prints after "Error: ".
struct StartError {
  std::string debug;
};

class Server {
 public:
  // The server's tasks run on `rt`, which must outlive it.
  static util::Result<Server, StartError> create(config::Config config, runtime::Runtime& rt);

  // Binds both listeners, logs "quorvanel proxy listening" and serves until the first
  // server finishes. Fails only when a listener cannot be bound or queried.
  boost::asio::awaitable<util::Status<StartError>> run();

 private:
  // Waits, bounded by the shutdown grace, for the cache writes still queued.
  void finish_cache_writes() const;

  runtime::Runtime* runtime_ = nullptr;
  std::optional<cache::store::Store> store_;
  config::Config config_;
  std::shared_ptr<const http::RouteTable> router_;
  std::shared_ptr<const http::RouteTable> metrics_router_;  // null when metrics are off
};

// The debug text of an operating-system error: code, kind and message.
std::string io_error_debug(const boost::system::error_code& ec);

}  // namespace server
