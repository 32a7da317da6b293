/*
 * Builds the shared AppState from configuration: it moves in the store, client and metrics, copies
 * the flags and cache settings, trims the URLs and compiles the optional local-model pattern. Bad
 * values never stop start-up. An unparseable trusted-proxy list leaves the whitelist empty and is
 * logged as an error. A pattern RE2 rejects is reported and leaves local_model_regex null, so
 * get_upstream_url keeps choosing the main upstream.
 */
#include "router/app_state.hpp"

#include "config/rejected.hpp"
#include "logging/log.hpp"

namespace router {

// Example: "base//" becomes "base"; a string made only of slashes becomes empty.
std::string trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

AppState AppState::create(const config::Config& config, cache::store::Store store, upstream::Client client,
                          metrics::MetricsRegistry metrics) {
  AppState s{.store = std::move(store), .http_client = std::move(client), .metrics = std::move(metrics)};
  auto networks = parse_trusted_proxy_cidrs(config.trusted_proxy_cidrs);
  if (networks) {
    s.scope_resolver.trusted_proxies = std::move(*networks);
  } else {
    // With no proxy trusted, no client is treated as coming through one.
    logging::error("palvo_proxy::router", "invalid PALVO_TRUSTED_PROXY_CIDRS; failing safe with empty trusted-proxy whitelist",
                   {{"error", networks.error()}, {"value", config.trusted_proxy_cidrs}});
  }
  s.upstream_url = trim_trailing_slashes(config.upstream_url);
  if (config.fallback_url) s.fallback_url = trim_trailing_slashes(*config.fallback_url);
  s.enable_cache = config.enable_cache;
  s.enable_redaction = config.enable_redaction;
  s.enable_compression = config.enable_compression;
  s.cache_hit_delay = config.cache_hit_delay;
  s.scope_resolver.trust_upstream_gateway = config.trust_upstream_gateway;
  s.cache_key_strategy = config.cache_key_strategy;
  s.cache_window_size = config.cache_window_size;
  if (config.local_model_pattern) {
    RE2::Options opts;
    // RE2's own error logging is off, so a bad pattern surfaces only through report_rejected.
    opts.set_log_errors(false);
    auto re = std::make_shared<re2::RE2>(*config.local_model_pattern, opts);
    if (re->ok()) {
      s.local_model_regex = std::move(re);
    } else {
      config::report_rejected("PALVO_LOCAL_MODEL_PATTERN", *config.local_model_pattern, "");
    }
  }
  if (config.local_upstream_url) s.local_upstream_url = trim_trailing_slashes(*config.local_upstream_url);
  return s;
}

}  // namespace router
