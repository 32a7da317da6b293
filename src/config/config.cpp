#include "config/config.hpp"

#include "config/duration.hpp"
#include "config/rejected.hpp"
#include "config/url.hpp"
#include "logging/log.hpp"
#include "util/text.hpp"

namespace config {

namespace {

constexpr std::string_view kTarget = "palvo_proxy::config";

void read_text(const util::EnvLookup& env, std::string_view name, std::string& field) {
  if (auto v = env(name)) field = std::move(*v);
}

void read_optional_text(const util::EnvLookup& env, std::string_view name, std::optional<std::string>& field) {
  if (auto v = env(name); v && !v->empty()) field = std::move(*v);
}

// The variable's unsigned value; a set value that does not parse, or zero when zero is
// refused, is reported and leaves the default.
void read_u64(const util::EnvLookup& env, std::string_view name, std::uint64_t& field, bool zero_allowed) {
  auto v = env(name);
  if (!v || v->empty()) return;
  auto n = util::parse_u64(*v);
  if (!n || (*n == 0 && !zero_allowed)) {
    report_rejected(name, *v, std::to_string(field));
    return;
  }
  field = *n;
}

// In the grouped form: "86400s", "2ms".
std::string duration_text(util::Duration d) {
  if (d.nanos == 0) return std::to_string(d.secs) + "s";
  if (d.nanos % 1'000'000 == 0 && d.secs < UINT64_MAX / 1000) {
    return std::to_string(d.secs * 1000 + d.nanos / 1'000'000) + "ms";
  }
  return std::to_string(d.secs) + "s" + std::to_string(d.nanos) + "ns";
}

}  // namespace

util::Duration env_duration(const util::EnvLookup& env, std::string_view name, util::Duration dflt) {
  auto v = env(name);
  if (!v || v->empty()) return dflt;
  if (auto d = parse_duration_value(*v, name.ends_with("_MS"))) return *d;
  report_rejected(name, *v, duration_text(dflt));
  return dflt;
}

bool env_bool(const util::EnvLookup& env, std::string_view name, bool dflt) {
  auto v = env(name);
  if (!v || v->empty()) return dflt;
  if (*v == "true") return true;
  if (*v == "false") return false;
  report_rejected(name, *v, dflt ? "true" : "false");
  return dflt;
}

Config Config::load() { return load_from(util::process_env()); }

Config Config::load_from(const util::EnvLookup& env) {
  Config c;
  std::string profile = env("PALVO_PROFILE").value_or("");
  c.cache_key_strategy = cache::semantic::parse_cache_key_strategy(env("PALVO_CACHE_KEY_STRATEGY").value_or(""));
  c.enable_redaction = env_bool(env, "PALVO_ENABLE_REDACTION", true);
  c.enable_compression = env_bool(env, "PALVO_ENABLE_COMPRESSION", true);

  using cache::semantic::CacheKeyStrategy;
  if (profile == "continue") {
    c.cache_key_strategy = CacheKeyStrategy::WindowN;
  } else if (profile == "copilot") {
    c.cache_key_strategy = CacheKeyStrategy::FullDigest;
  } else if (profile == "cursor") {
    c.cache_key_strategy = CacheKeyStrategy::WindowN;
    c.enable_compression = true;
  } else if (!profile.empty()) {
    report_rejected("PALVO_PROFILE", profile, "");
  }

  if (!c.enable_redaction) {
    logging::warn(kTarget, "PII redaction is disabled; secrets may be forwarded upstream", {{"profile", profile}});
  }

  if (auto fb = env("PALVO_FALLBACK_URL"); fb && !fb->empty()) {
    if (is_absolute_url(*fb)) {
      c.fallback_url = std::move(*fb);
    } else {
      logging::warn(kTarget, "invalid PALVO_FALLBACK_URL; failover disabled", {{"value", url_for_log(*fb)}});
      report_rejected("PALVO_FALLBACK_URL", url_for_log(*fb), "");
    }
  }

  read_text(env, "PALVO_LISTEN_ADDR", c.listen_addr);
  read_text(env, "PALVO_UPSTREAM_URL", c.upstream_url);
  read_text(env, "PALVO_CACHE_DB", c.cache_db);
  c.cache_ttl = env_duration(env, "PALVO_CACHE_TTL", c.cache_ttl);
  c.eviction_interval = env_duration(env, "PALVO_EVICTION_INTERVAL", c.eviction_interval);
  c.cache_hit_delay = env_duration(env, "PALVO_CACHE_HIT_DELAY_MS", c.cache_hit_delay);
  c.enable_cache = env_bool(env, "PALVO_ENABLE_CACHE", c.enable_cache);
  c.trust_upstream_gateway = env_bool(env, "PALVO_TRUST_UPSTREAM_GATEWAY", c.trust_upstream_gateway);
  read_text(env, "PALVO_TRUSTED_PROXY_CIDRS", c.trusted_proxy_cidrs);
  read_u64(env, "PALVO_COMPRESSOR_MAX_SCOPES", c.compressor_max_scopes, true);
  c.compressor_scope_ttl = env_duration(env, "PALVO_COMPRESSOR_SCOPE_TTL", c.compressor_scope_ttl);
  read_u64(env, "PALVO_CACHE_WINDOW_SIZE", c.cache_window_size, false);
  read_text(env, "PALVO_METRICS_ADDR", c.metrics_addr);
  c.enable_metrics = env_bool(env, "PALVO_ENABLE_METRICS", c.enable_metrics);
  read_optional_text(env, "PALVO_LOCAL_MODEL_PATTERN", c.local_model_pattern);
  read_optional_text(env, "PALVO_LOCAL_UPSTREAM_URL", c.local_upstream_url);
  return c;
}

}  // namespace config
