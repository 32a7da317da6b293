#pragma once
// Cache keys: "cache:" + namespace + ":" + model + ":" + the SHA-256 of the provider
// and the request's key material, in lower-case hexadecimal. Nothing is escaped.

#include <string>
#include <string_view>

#include "config/cache_key_strategy.hpp"
#include "util/sha256.hpp"

namespace cache::semantic {

std::string generate_cache_key(std::string_view ns, std::string_view model, std::string_view provider,
                               std::string_view material);

// Two lower-case hexadecimal digits per byte, in byte order, no separator.
std::string to_hex(std::string_view bytes);
std::string to_hex(const util::Digest256& digest);

}  // namespace cache::semantic
