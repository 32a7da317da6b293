#pragma once
// The whole configuration: built-in defaults, overlaid with PALVO_* environment
// variables, then adjusted by a named profile. Loading never fails.

#include <cstdint>
#include <optional>
#include <string>

#include "config/cache_key_strategy.hpp"
#include "util/duration.hpp"
#include "util/env.hpp"

namespace config {

struct Config {
  std::string listen_addr = ":8080";
  std::string upstream_url = "http://127.0.0.1:9000";
  std::optional<std::string> fallback_url;
  std::optional<std::string> local_model_pattern;
  std::optional<std::string> local_upstream_url;
  std::string cache_db = "./quorvanel-cache.db";
  util::Duration cache_ttl = util::Duration::from_secs(86400);
  util::Duration eviction_interval = util::Duration::from_secs(600);
  util::Duration cache_hit_delay = util::Duration::from_millis(2);
  bool enable_cache = true;
  cache::semantic::CacheKeyStrategy cache_key_strategy = cache::semantic::CacheKeyStrategy::WindowN;
  std::uint64_t cache_window_size = 4;  // never zero
  bool enable_redaction = true;
  bool enable_compression = true;
  // Still read, but nothing uses them: repeated blocks are looked for within one request.
  std::uint64_t compressor_max_scopes = 10000;
  util::Duration compressor_scope_ttl = util::Duration::from_secs(3600);
  bool trust_upstream_gateway = false;
  std::string trusted_proxy_cidrs;
  std::string metrics_addr = "127.0.0.1:9090";
  bool enable_metrics = true;

  static Config defaults() { return Config{}; }

  // Reads the process environment. A set value that does not parse keeps its default
  // and is reported as an ERROR event; may also log up to three WARN events.
  static Config load();
  static Config load_from(const util::EnvLookup& env);
};

// "true" and "false" exactly; anything else leaves the default (reported unless empty).
bool env_bool(const util::EnvLookup& env, std::string_view name, bool dflt);

// The variable's duration (see config/duration.hpp); a set value that does not parse is
// reported and gives `dflt`, unset or empty gives it silently.
util::Duration env_duration(const util::EnvLookup& env, std::string_view name, util::Duration dflt);

}  // namespace config
