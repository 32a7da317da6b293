#pragma once
// What every handler shares, fixed after start-up. Copies share the handles.

#include <re2/re2.h>

#include <memory>
#include <optional>
#include <string>

#include "cache/store.hpp"
#include "config/config.hpp"
#include "metrics/registry.hpp"
#include "router/scope.hpp"
#include "upstream/client.hpp"
#include "upstream/read_all.hpp"
#include "util/duration.hpp"

namespace router {

struct AppState {
  cache::store::Store store;
  std::string upstream_url;  // trailing "/" removed
  scope::ScopeResolver scope_resolver;
  std::optional<std::string> fallback_url;
  std::optional<std::string> local_upstream_url;
  util::Duration cache_hit_delay;
  upstream::Client http_client;
  metrics::MetricsRegistry metrics;
  std::uint64_t cache_window_size = 4;
  std::shared_ptr<const re2::RE2> local_model_regex;  // null when absent or not compilable
  bool enable_cache = true;
  bool enable_redaction = true;
  bool enable_compression = true;
  cache::semantic::CacheKeyStrategy cache_key_strategy = cache::semantic::CacheKeyStrategy::WindowN;
  std::size_t max_held_body = upstream::kMaxHeldBody;  // of an answer relayed whole

  static AppState create(const config::Config& config, cache::store::Store store, upstream::Client client,
                         metrics::MetricsRegistry metrics);
};

// Every trailing "/" removed.
std::string trim_trailing_slashes(std::string_view url);

}  // namespace router
