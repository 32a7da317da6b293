#pragma once
// How cache-key material is built from a request (configuration word, variant name).

#include <cstdint>
#include <string_view>

namespace cache::semantic {

enum class CacheKeyStrategy : std::uint8_t { LatestOnly, WindowN, FullDigest };

// "LatestOnly", "WindowN" or "FullDigest".
std::string_view name(CacheKeyStrategy s) noexcept;

// Lower-cases and trims the text; "" and "window_n" give WindowN, "latest_only" and
// "full_digest" their strategies; anything else logs a WARN and an ERROR event and
// gives WindowN.
CacheKeyStrategy parse_cache_key_strategy(std::string_view text);

}  // namespace cache::semantic
