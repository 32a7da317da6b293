#pragma once
// The redirects the client follows itself: only those that stay on the origin
// (scheme, host and port) of the URL they answer, so that a caller's credentials
// never travel to another host.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "upstream/message.hpp"

namespace upstream::detail {

// Redirects one call follows; the next one fails it with this text.
inline constexpr int kMaxRedirects = 10;
inline constexpr const char* kTooManyRedirects = "Maximum (10) redirects followed";

struct RedirectStep {
  std::string url;
  // A 303: the request goes on as a GET (a HEAD stays a HEAD) without its body.
  bool as_get = false;
};

// The redirect to follow for an answer with `status` and `headers` to a request for
// `url`: a 301, 302, 303, 307 or 308 whose first Location is not empty and leads
// within the origin. Nothing: the answer is the response.
std::optional<RedirectStep> redirect_to_follow(const std::string& url, std::uint16_t status,
                                               const std::vector<Header>& headers);

// Whether a header describes the request's body, and goes with it when a 303 turns
// the request into a GET.
bool describes_body(std::string_view name);

// The absolute URL that `location` leads to from `current`, when its origin is the
// same; nullopt for another origin or a location that does not parse.
std::optional<std::string> same_origin_redirect(const std::string& current, const std::string& location);

}  // namespace upstream::detail
