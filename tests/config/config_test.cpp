/*
 * Checks config::Config::load_from and the duration helpers against an injected environment
 * lookup, so no real process variables are read. Each setting keeps its default when its variable
 * is unset, empty where that counts as unset, or malformed. Malformed values also emit one ERROR
 * event, which the tests capture from the log. Profiles override some settings: cursor forces
 * window_n keys and compression, continue turns full_digest into window_n, and copilot yields
 * full_digest. Text settings take their value verbatim, and the fallback URL is kept only when it
 * parses as a URL.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <map>

#include "config/duration.hpp"
#include "config/url.hpp"
#include "support/log_capture.hpp"

namespace {

using util::Duration;

// Names absent from the map give nullopt, so a test can tell an unset variable from one set to the
// empty string.
util::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Config, EmptyEnvironmentGivesDefaultsWithoutEvents) {
  testing_support::LogCapture logs;
  auto c = config::Config::load_from(env_of({}));
  EXPECT_EQ(c.listen_addr, ":8080");
  EXPECT_EQ(c.upstream_url, "http://127.0.0.1:9000");
  EXPECT_FALSE(c.fallback_url);
  EXPECT_FALSE(c.local_model_pattern);
  EXPECT_FALSE(c.local_upstream_url);
  EXPECT_EQ(c.cache_db, "./quorvanel-cache.db");
  EXPECT_EQ(c.cache_ttl, Duration::from_secs(86400));
  EXPECT_EQ(c.eviction_interval, Duration::from_secs(600));
  // The hit delay defaults to 2 ms, held as zero seconds plus 2,000,000 ns.
  EXPECT_EQ(c.cache_hit_delay, (Duration{0, 2'000'000}));
  EXPECT_TRUE(c.enable_cache);
  EXPECT_EQ(c.cache_key_strategy, cache::semantic::CacheKeyStrategy::WindowN);
  EXPECT_EQ(c.cache_window_size, 4u);
  EXPECT_TRUE(c.enable_redaction);
  EXPECT_TRUE(c.enable_compression);
  EXPECT_EQ(c.compressor_max_scopes, 10000u);
  EXPECT_EQ(c.compressor_scope_ttl, Duration::from_secs(3600));
  EXPECT_FALSE(c.trust_upstream_gateway);
  EXPECT_EQ(c.trusted_proxy_cidrs, "");
  EXPECT_EQ(c.metrics_addr, "127.0.0.1:9090");
  EXPECT_TRUE(c.enable_metrics);
  // Loading nothing but defaults emits no captured event.
  EXPECT_TRUE(logs.events().empty());
}

TEST(Config, TextValuesReplaceDefaultsEvenWhenEmpty) {
  auto c = config::Config::load_from(env_of({{"PALVO_LISTEN_ADDR", ""},
                                             {"PALVO_UPSTREAM_URL", ""},
                                             {"PALVO_CACHE_DB", ""},
                                             {"PALVO_TRUSTED_PROXY_CIDRS", ""},
                                             {"PALVO_METRICS_ADDR", ""},
                                             {"PALVO_LOCAL_UPSTREAM_URL", ""},
                                             {"PALVO_LOCAL_MODEL_PATTERN", ""}}));
  EXPECT_EQ(c.listen_addr, "");
  EXPECT_EQ(c.upstream_url, "");
  EXPECT_EQ(c.cache_db, "");
  EXPECT_EQ(c.trusted_proxy_cidrs, "");
  EXPECT_EQ(c.metrics_addr, "");
  // These two optional settings treat an empty value as absent, unlike the plain text settings
  // above.
  EXPECT_FALSE(c.local_upstream_url);
  EXPECT_FALSE(c.local_model_pattern);
}

TEST(Config, Booleans) {
  struct Case {
    const char* value;
    bool expected;
  };
  // Default is true: only the exact word "false" switches it off.
  for (auto [value, expected] : std::initializer_list<Case>{
           {"false", false}, {"true", true}, {"False", true}, {"0", true}, {"FALSE", true}, {" false", true}, {"", true}}) {
    // Per the cases above, only the exact lowercase word turns the default off; changes of case,
    // digits, padding and the empty string all keep true.
    auto c = config::Config::load_from(env_of({{"PALVO_ENABLE_CACHE", value}}));
    EXPECT_EQ(c.enable_cache, expected) << value;
  }
  // This flag defaults to false, so here the exact word "true" is what turns it on.
  auto c = config::Config::load_from(env_of({{"PALVO_TRUST_UPSTREAM_GATEWAY", "true"}}));
  EXPECT_TRUE(c.trust_upstream_gateway);
}

TEST(Config, UnsignedIntegers) {
  struct Case {
    const char* value;
    std::uint64_t window;
    std::uint64_t scopes;
  };
  for (auto [value, window, scopes] : std::initializer_list<Case>{{"0", 4, 0},
                                                                  {"+8", 8, 8},
                                                                  {"8 ", 4, 10000},
                                                                  {"-1", 4, 10000},
                                                                  {"", 4, 10000},
                                                                  {"007", 7, 7},
                                                                  {"18446744073709551615", 18446744073709551615ULL, 18446744073709551615ULL},
                                                                  {"18446744073709551616", 4, 10000}}) {
    // The same value feeds both variables: "0" is rejected for the window, which keeps 4, but
    // accepted for scopes. A leading "+" and leading zeros are allowed, but a trailing space or a
    // "-" is not. 2^64 - 1 fits, while 2^64 falls back to the default.
    auto c = config::Config::load_from(env_of({{"PALVO_CACHE_WINDOW_SIZE", value}, {"PALVO_COMPRESSOR_MAX_SCOPES", value}}));
    EXPECT_EQ(c.cache_window_size, window) << value;
    EXPECT_EQ(c.compressor_max_scopes, scopes) << value;
  }
}

TEST(Duration, ValuesOfTheSecondsForm) {
  const Duration dflt = Duration::from_secs(77);
  struct Case {
    const char* value;
    Duration expected;
  };
  for (auto [value, expected] : std::initializer_list<Case>{
           {"90", Duration::from_secs(90)},
           {"+90", Duration::from_secs(90)},
           {"-5", dflt},
           {"1h30m", Duration::from_secs(5400)},
           {"1500ms", Duration{1, 500'000'000}},
           {"2\xC2\xB5s", Duration{0, 2000}},
           {"2us", Duration{0, 2000}},
           {"7ns", Duration{0, 7}},
           {"5m5s", Duration::from_secs(305)},
           {"1m30", dflt},
           {"1h 30m", dflt},
           {"5sec", dflt},
           {"5S", dflt},
           {"1.5s", dflt},
           {"0", Duration{}},
           {"0s", dflt},
           {"0h0m", dflt},
           {"", dflt},
           {"s", dflt},
           {"+5s", dflt},
           {"18446744073709551615", Duration::from_secs(18446744073709551615ULL)},
           {"18446744073709551616", dflt},
           {"307445734561825861m", dflt},
           {"18446744073709551615s1s", dflt},
           {"18446744073709551615s999ms", Duration{18446744073709551615ULL, 999'000'000}},
       }) {
    // A bare number means seconds. In unit forms every number needs its unit, and no spaces may
    // appear. A leading "+" works only on the bare form. Bare "0" gives zero, yet "0s" and "0h0m"
    // fall back. "307445734561825861m" falls back because 60 times that is 18446744073709551660
    // seconds, past the 64-bit limit, while u64-max seconds plus 999 ms still fit.
    auto c = config::env_duration(env_of({{"PALVO_CACHE_TTL", value}}), "PALVO_CACHE_TTL", dflt);
    EXPECT_EQ(c, expected) << value;
  }
  // With the variable unset, the given default comes back unchanged.
  EXPECT_EQ(config::env_duration(env_of({}), "PALVO_CACHE_TTL", dflt), dflt);
}

TEST(Duration, MillisecondVariable) {
  struct Case {
    const char* value;
    Duration expected;
  };
  for (auto [value, expected] : std::initializer_list<Case>{{"250", Duration{0, 250'000'000}},
                                                            {"1s", Duration::from_secs(1)},
                                                            {"0", Duration{}},
                                                            {"0ms", Duration{0, 2'000'000}},
                                                            {"1500", Duration{1, 500'000'000}}}) {
    // For this variable a bare number means milliseconds, so 1500 gives 1 s plus 500,000,000 ns.
    // "0" gives zero while "0ms" falls back to the 2 ms default, and unit forms such as "1s" still
    // work.
    auto c = config::Config::load_from(env_of({{"PALVO_CACHE_HIT_DELAY_MS", value}}));
    EXPECT_EQ(c.cache_hit_delay, expected) << value;
  }
  auto c = config::Config::load_from(env_of({{"PALVO_CACHE_TTL", "250"}}));
  // The same bare 250 under PALVO_CACHE_TTL means seconds.
  EXPECT_EQ(c.cache_ttl, Duration::from_secs(250));
}

TEST(Duration, AmountsByUnit) {
  EXPECT_EQ(config::parse_duration_amount("3h", "h"), Duration::from_secs(10800));
  EXPECT_EQ(config::parse_duration_amount("3", "h"), std::nullopt);
  EXPECT_EQ(config::parse_duration_amount("x3h", "h"), std::nullopt);
  // The unit is required and the amount must be digits only. 5124095576030432 h is
  // 18446744073709555200 s, which is over the 64-bit limit, so the result is nullopt.
  EXPECT_EQ(config::parse_duration_amount("5124095576030432h", "h"), std::nullopt);
}

TEST(Config, StrategiesAndProfiles) {
  using S = cache::semantic::CacheKeyStrategy;
  struct Case {
    const char* strategy;
    const char* profile;
    S expected;
    int warnings;
  };
  for (auto [strategy, profile, expected, warnings] : std::initializer_list<Case>{
           {"  LATEST_ONLY ", "", S::LatestOnly, 0},
           {"latest-only", "", S::WindowN, 1},
           {"full_digest", "", S::FullDigest, 0},
           {"full_digest", "continue", S::WindowN, 0},
           {"nonsense", "copilot", S::FullDigest, 1},
           {"latest_only", "Cursor", S::LatestOnly, 0},
           {"latest_only", " cursor", S::LatestOnly, 0},
           {"latest_only", "cursor", S::WindowN, 0},
           {"\xE3\x80\x80window_n\t", "", S::WindowN, 0},
       }) {
    testing_support::LogCapture logs;
    // Strategy names are trimmed of surrounding whitespace, ASCII or not, and matched without
    // regard to case, but a hyphen does not count as an underscore. Profiles must match exactly:
    // "cursor" turns latest_only into window_n, "continue" turns full_digest into window_n, and
    // "copilot" gives full_digest even when the strategy is unknown, which still warns once.
    auto c = config::Config::load_from(env_of({{"PALVO_CACHE_KEY_STRATEGY", strategy}, {"PALVO_PROFILE", profile}}));
    EXPECT_EQ(c.cache_key_strategy, expected) << strategy << "/" << profile;
    auto events = logs.with_message("unknown PALVO_CACHE_KEY_STRATEGY; falling back to window_n");
    ASSERT_EQ(static_cast<int>(events.size()), warnings) << strategy;
    if (warnings == 1) {
      EXPECT_EQ(events[0]["level"], "WARN");
      EXPECT_EQ(events[0]["target"], "palvo_proxy::cache::semantic");
    }
  }
  testing_support::LogCapture logs;
  config::Config::load_from(env_of({{"PALVO_CACHE_KEY_STRATEGY", "Latest-Only"}}));
  // The warning's value field holds the strategy in lowercase.
  EXPECT_EQ(logs.events().at(0)["fields"]["value"], "latest-only");
}

TEST(Config, CursorProfileForcesCompressionAndKeepsRedactionWarning) {
  testing_support::LogCapture logs;
  auto c = config::Config::load_from(
      env_of({{"PALVO_ENABLE_REDACTION", "false"}, {"PALVO_ENABLE_COMPRESSION", "false"}, {"PALVO_PROFILE", "cursor"}}));
  // All three switches are set to disable, and cursor overrides only compression.
  EXPECT_TRUE(c.enable_compression);
  EXPECT_FALSE(c.enable_redaction);
  auto events = logs.with_message("PII redaction is disabled; secrets may be forwarded upstream");
  ASSERT_EQ(events.size(), 1u);
  // The redaction warning carries the profile as a field.
  EXPECT_EQ(events[0]["fields"]["profile"], "cursor");
  EXPECT_EQ(events[0]["target"], "palvo_proxy::config");
  EXPECT_EQ(events[0]["level"], "WARN");

  auto off = config::Config::load_from(env_of({{"PALVO_ENABLE_COMPRESSION", "false"}, {"PALVO_PROFILE", "copilot"}}));
  // copilot does not force compression back on.
  EXPECT_FALSE(off.enable_compression);
}

// A value that does not parse keeps its default and says so at the level every log
// filter admits, naming the variable, the value and the default used instead.
TEST(Config, ValuesThatDoNotParseAreReported) {
  struct Case {
    const char* name;
    const char* value;
    // The default as rendered in the event: durations in seconds with "s", except the hit delay as
    // "2ms"; booleans and counts as written; empty where there is no default.
    const char* used;
  } cases[] = {
      {"PALVO_CACHE_TTL", "1h 30m", "86400s"},
      {"PALVO_EVICTION_INTERVAL", "ten", "600s"},
      {"PALVO_CACHE_HIT_DELAY_MS", "0ms", "2ms"},
      {"PALVO_COMPRESSOR_SCOPE_TTL", "-5", "3600s"},
      {"PALVO_ENABLE_CACHE", "False", "true"},
      {"PALVO_ENABLE_METRICS", "0", "true"},
      {"PALVO_ENABLE_REDACTION", "no", "true"},
      {"PALVO_ENABLE_COMPRESSION", "off", "true"},
      {"PALVO_TRUST_UPSTREAM_GATEWAY", "yes", "false"},
      {"PALVO_CACHE_WINDOW_SIZE", "0", "4"},
      {"PALVO_COMPRESSOR_MAX_SCOPES", "8 ", "10000"},
      {"PALVO_CACHE_KEY_STRATEGY", "latest-only", "window_n"},
      {"PALVO_PROFILE", "Cursor", ""},
      {"PALVO_FALLBACK_URL", "backup", ""},
  };
  for (const auto& c : cases) {
    testing_support::LogCapture logs("");  // the default filter: errors only
    config::Config::load_from(env_of({{c.name, c.value}}));
    auto events = logs.events();
    // Exactly one event per malformed value, naming it in the message, value and default fields.
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0]["level"], "ERROR") << c.name;
    EXPECT_EQ(events[0]["target"], "palvo_proxy::config") << c.name;
    EXPECT_EQ(events[0]["fields"]["message"], std::string("invalid ") + c.name + "; using the default");
    EXPECT_EQ(events[0]["fields"]["value"], c.value) << c.name;
    EXPECT_EQ(events[0]["fields"]["default"], c.used) << c.name;
  }

  // Values that parse, and empty ones, which count as unset, say nothing.
  testing_support::LogCapture logs("");
  // Each of these parses or is empty, including the padded FULL_DIGEST, a bare 0 for the hit
  // delay, and cursor in lowercase.
  config::Config::load_from(env_of({{"PALVO_CACHE_TTL", "1h30m"},
                                    {"PALVO_CACHE_HIT_DELAY_MS", "0"},
                                    {"PALVO_ENABLE_CACHE", ""},
                                    {"PALVO_ENABLE_METRICS", "false"},
                                    {"PALVO_CACHE_WINDOW_SIZE", "+8"},
                                    {"PALVO_COMPRESSOR_MAX_SCOPES", ""},
                                    {"PALVO_CACHE_KEY_STRATEGY", " FULL_DIGEST "},
                                    {"PALVO_PROFILE", "cursor"}}));
  EXPECT_TRUE(logs.events().empty()) << logs.events().size();
}

TEST(Config, FallbackUrl) {
  struct Case {
    const char* value;
    bool accepted;
  };
  for (auto [value, accepted] : std::initializer_list<Case>{{"http://backup:9000/", true},
                                                            {"https://example.test", true},
                                                            {"backup", false},
                                                            {"http://", false},
                                                            {"http://bad host", false},
                                                            {"http://h:70000", false},
                                                            {"http://[::1]:8000", true},
                                                            {"http:host", true},
                                                            {"mailto:x", true},
                                                            {"1http://x", false}}) {
    testing_support::LogCapture logs;
    // Accepted values are kept verbatim. A scheme must start with a letter, and "http:host" and
    // "mailto:x" both pass. A bare word, an empty host, a space in the host and port 70000, which
    // is above 65535, are refused, while a bracketed IPv6 host is accepted.
    auto c = config::Config::load_from(env_of({{"PALVO_FALLBACK_URL", value}}));
    EXPECT_EQ(c.fallback_url.has_value(), accepted) << value;
    if (accepted) {
      EXPECT_EQ(*c.fallback_url, value);
    }
    auto events = logs.with_message("invalid PALVO_FALLBACK_URL; failover disabled");
    // A refused URL logs the failover message once, with its value; an accepted one logs none.
    EXPECT_EQ(events.size(), accepted ? 0u : 1u) << value;
    if (!accepted) {
      EXPECT_EQ(events.at(0)["fields"]["value"], value);
    }
  }
  testing_support::LogCapture logs;
  // An empty value counts as unset, giving no fallback and no event.
  auto c = config::Config::load_from(env_of({{"PALVO_FALLBACK_URL", ""}}));
  EXPECT_FALSE(c.fallback_url);
  EXPECT_TRUE(logs.events().empty());
}

}  // namespace
