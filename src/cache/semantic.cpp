/*
 * Builds a cache key from the namespace, the model and a SHA-256 hex digest of the provider and
 * the material; the to_hex overloads forward to util.
 */
#include "cache/semantic.hpp"

namespace cache::semantic {

std::string generate_cache_key(std::string_view ns, std::string_view model, std::string_view provider,
                               std::string_view material) {
  util::Sha256 digest;
  if (!provider.empty()) {
    digest.update(provider);
    // The NUL ends the provider, so provider "ab" with material "c" does not hash like provider
    // "a" with material "bc".
    digest.update(std::string_view("\0", 1));
  }
  digest.update(material);
  std::string hex = to_hex(digest.finish());

  std::string key;
  key.reserve(6 + ns.size() + 1 + model.size() + 1 + hex.size());
  key.append("cache:").append(ns).append(":").append(model).append(":").append(hex);
  return key;
}

std::string to_hex(std::string_view bytes) { return util::to_hex(bytes); }
std::string to_hex(const util::Digest256& digest) { return util::to_hex(digest); }

}  // namespace cache::semantic
