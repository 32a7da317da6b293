#pragma once
// The redirects the client follows itself: only those that stay on the origin
// (scheme, host and port) of the URL they answer, so that a caller's credentials
// never travel to another host.

#include <optional>
#include <string>

namespace upstream::detail {

// The absolute URL that `location` leads to from `current`, when its origin is the
// same; nullopt for another origin or a location that does not parse.
std::optional<std::string> same_origin_redirect(const std::string& current, const std::string& location);

}  // namespace upstream::detail
