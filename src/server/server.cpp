#include "server/server.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "cache/eviction.hpp"
#include "cache/semantic.hpp"
#include "config/rejected.hpp"
#include "config/url.hpp"
#include "http/server.hpp"
#include "metrics/registry.hpp"
#include "logging/log.hpp"
#include "router/app_state.hpp"
#include "router/router.hpp"
#include "runtime/runtime.hpp"
#include "upstream/client.hpp"
#include "server/listen_addr.hpp"
#include "server/signals.hpp"

namespace server {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "palvo_proxy::server";

std::string endpoint_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}


// "quorvanel proxy listening"; without a telemetry listener the event has no metrics_addr.
void log_listening(const config::Config& c, const std::string& addr, const std::optional<std::string>& metrics_addr) {
  const std::string upstream_text = config::url_for_log(c.upstream_url);
  std::vector<logging::Field> fields{{"addr", addr}};
  if (metrics_addr) fields.push_back({"metrics_addr", *metrics_addr});
  fields.insert(fields.end(), {{"metrics_enabled", metrics_addr.has_value()},
                               {"upstream", upstream_text},
                               {"cache_db", c.cache_db},
                               {"cache", c.enable_cache},
                               {"redaction", c.enable_redaction},
                               {"cache_ttl_secs", c.cache_ttl.secs},
                               {"cache_eviction_secs", c.eviction_interval.secs}});
  logging::emit(logging::Level::Info, kTarget, "quorvanel proxy listening", fields);
}

// A listen address that does not parse falls back to 0.0.0.0:8080, every interface of
// a proxy without client authentication: said where every log shows it.
tcp::endpoint listen_endpoint(std::string_view variable, const std::string& text) {
  if (auto ep = parse_listen_addr(text)) return *ep;
  const tcp::endpoint fallback = normalize_listen_addr(text);
  config::report_rejected(variable, text, endpoint_text(fallback));
  return fallback;
}

// One listener served until its stop: a stop signal, or the other listener failing.
// Its error text when it failed.
asio::awaitable<std::optional<std::string>> serve_listener(http::Server& server, const ShutdownSignal& stop,
                                                           ShutdownSignal* other) {
  std::optional<std::string> failure;
  try {
    co_await server.serve([&] { return shutdown_signal(stop); });
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  // A server that failed takes the other down with it, gracefully.
  if (failure && other) other->cancel();
  co_return failure;
}

}  // namespace

std::string io_error_debug(const boost::system::error_code& ec) {
  std::string_view kind = "Other";
  if (ec == asio::error::address_in_use) kind = "AddrInUse";
  else if (ec == asio::error::access_denied) kind = "PermissionDenied";
  else if (ec == std::errc::address_not_available) kind = "AddrNotAvailable";
  else if (ec == asio::error::connection_refused) kind = "ConnectionRefused";
  return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", ec.value(), kind, ec.message());
}

util::Result<Server, StartError> Server::create(config::Config config, runtime::Runtime& rt) {
  metrics::MetricsRegistry metrics;
  // The gauge follows the store's row count: from the open on, every insert (not a
  // replacement), deletion and sweep.
  auto store = cache::store::Store::open(
      config.cache_db, {config.cache_ttl, config.enable_compression, rt.blocking(),
                        [metrics](std::uint64_t rows) { metrics.cache_entries().set(static_cast<double>(rows)); }});
  if (!store) return util::Err{StartError{store.error().debug()}};
  cache::eviction::start_eviction_worker(rt.io(), *store, config.eviction_interval);
  metrics.set_cache_key_strategy(cache::semantic::name(config.cache_key_strategy), config.cache_window_size);
  std::vector<asio::io_context*> ios;
  for (unsigned i = 0; i < rt.workers(); ++i) ios.push_back(&rt.io(i));
  auto client = upstream::Client::create(ios);
  if (!client) return util::Err{StartError{client.error()}};

  Server s;
  s.runtime_ = &rt;
  s.store_ = *store;
  router::AppState state = router::AppState::create(config, *store, std::move(*client), std::move(metrics));
  s.router_ = router::create_router(state);
  if (config.enable_metrics) s.metrics_router_ = router::create_telemetry_router(std::move(state));
  s.config_ = std::move(config);
  return s;
}

asio::awaitable<util::Status<StartError>> Server::run() {
  auto& io = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
  auto proxy_ep = listen_endpoint("PALVO_LISTEN_ADDR", config_.listen_addr);
  auto proxy_acceptor = http::bind_listener(io, proxy_ep);
  if (!proxy_acceptor) co_return util::Err{StartError{io_error_debug(proxy_acceptor.error())}};
  boost::system::error_code ec;
  tcp::endpoint proxy_bound = proxy_acceptor->local_endpoint(ec);
  if (ec) co_return util::Err{StartError{io_error_debug(ec)}};
  // Each connection on a worker of its own, where its upstream transfer runs too.
  http::Server proxy(std::move(*proxy_acceptor), router_, [rt = runtime_] {
    return asio::any_io_executor(rt->next_io().get_executor());
  });

  std::optional<http::Server> telemetry;
  std::optional<std::string> metrics_text;
  if (config_.enable_metrics && metrics_router_) {
    auto metrics_ep = listen_endpoint("PALVO_METRICS_ADDR", config_.metrics_addr);
    auto metrics_acceptor = http::bind_listener(io, metrics_ep);
    if (!metrics_acceptor) co_return util::Err{StartError{io_error_debug(metrics_acceptor.error())}};
    tcp::endpoint metrics_bound = metrics_acceptor->local_endpoint(ec);
    if (ec) co_return util::Err{StartError{io_error_debug(ec)}};
    telemetry.emplace(std::move(*metrics_acceptor), metrics_router_);
    metrics_text = endpoint_text(metrics_bound);
  }
  // Caught before anyone is told the proxy listens: a signal from then on is a stop.
  ShutdownSignal proxy_stop(io.get_executor());
  std::optional<ShutdownSignal> telemetry_stop;
  if (telemetry) telemetry_stop.emplace(io.get_executor());
  log_listening(config_, endpoint_text(proxy_bound), metrics_text);

  // A stop signal, or a listener failing, stops both listeners; the run goes on until
  // the proxy's connections have ended, the last ones cut once the grace runs out.
  if (telemetry) {
    auto [proxy_failure, telemetry_failure] =
        co_await (serve_listener(proxy, proxy_stop, &*telemetry_stop) &&
                  serve_listener(*telemetry, *telemetry_stop, &proxy_stop));
    if (proxy_failure) logging::error(kTarget, "proxy server error", {{"error", *proxy_failure}});
    if (telemetry_failure) logging::error(kTarget, "metrics server error", {{"error", *telemetry_failure}});
  } else if (auto failure = co_await serve_listener(proxy, proxy_stop, nullptr)) {
    logging::error(kTarget, "proxy server error", {{"error", *failure}});
  }
  // No proxy connection is left: what the finished ones left to do is done from here,
  // before the runtime stops.
  finish_cache_writes();
  co_return util::kOk;
}

void Server::finish_cache_writes() const {
  if (!store_) return;
  // Streams that completed during the grace still have writes waiting: they are
  // finished within what is left of it.
  const auto deadline = stop_requested_at() + http::Deadlines{}.shutdown_grace;
  if (auto dropped = store_->finish_writes(deadline); dropped > 0) {
    logging::warn(kTarget, "cache writes dropped at exit", {{"dropped", dropped}});
  }
}

}  // namespace server
