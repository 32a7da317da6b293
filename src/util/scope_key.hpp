#pragma once
// The one text a client scope (tenant, session) is known by: the namespace of its cache
// keys and the key of its prompt-block memory.

#include <string>
#include <string_view>

namespace util {

// The scope part of keys: tenant ":" session. A value holding ":" would make the join
// ambiguous (tenant "a:b" with session "c" against tenant "a" with session "b:c"), so
// such a value is written as a blank followed by its percent-encoded ":" and "%". No
// scope value begins with a blank (they are trimmed), and the credential form
// "cred:" + 64 hex digits is kept as it is: the join of values without ":" and of
// credential scopes is the plain one, so keys stored under it stay valid.
std::string scope_key(std::string_view tenant, std::string_view session);

}  // namespace util
