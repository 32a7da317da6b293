#include "config/cache_key_strategy.hpp"

#include <string>

#include "config/rejected.hpp"
#include "logging/log.hpp"
#include "util/text.hpp"

namespace cache::semantic {

std::string_view name(CacheKeyStrategy s) noexcept {
  switch (s) {
    case CacheKeyStrategy::LatestOnly: return "LatestOnly";
    case CacheKeyStrategy::WindowN: return "WindowN";
    case CacheKeyStrategy::FullDigest: return "FullDigest";
  }
  return "WindowN";
}

CacheKeyStrategy parse_cache_key_strategy(std::string_view text) {
  std::string lowered = util::to_lower_unicode(text);
  std::string_view word = util::trim_unicode(lowered);
  if (word.empty() || word == "window_n") return CacheKeyStrategy::WindowN;
  if (word == "latest_only") return CacheKeyStrategy::LatestOnly;
  if (word == "full_digest") return CacheKeyStrategy::FullDigest;
  logging::warn("palvo_proxy::cache::semantic", "unknown PALVO_CACHE_KEY_STRATEGY; falling back to window_n",
                {{"value", word}});
  config::report_rejected("PALVO_CACHE_KEY_STRATEGY", text, "window_n");
  return CacheKeyStrategy::WindowN;
}

}  // namespace cache::semantic
