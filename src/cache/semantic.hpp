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

// The scope part of keys: tenant ":" session. A value holding ":" would make the join
// ambiguous (tenant "a:b" with session "c" against tenant "a" with session "b:c"), so
// such a value is written as a blank followed by its percent-encoded ":" and "%". No
// scope value begins with a blank (they are trimmed), and the credential form
// "cred:" + 64 hex digits is kept as it is: the join of values without ":" and of
// credential scopes is the plain one, so keys stored under it stay valid.
std::string scope_namespace(std::string_view tenant, std::string_view session);

// Two lower-case hexadecimal digits per byte, in byte order, no separator.
std::string to_hex(std::string_view bytes);
std::string to_hex(const util::Digest256& digest);

}  // namespace cache::semantic
