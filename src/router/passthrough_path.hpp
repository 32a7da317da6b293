#pragma once
// Which request targets the pass-through may hand to the upstream: the path must
// stay under "/v1/" also for an upstream that decodes it (more than once), reads
// "\" as "/", or cuts it at ";" or NUL.

#include <string_view>

namespace router::handlers {

// The target as path and query: an absolute-form target loses its scheme and authority.
std::string_view origin_form(std::string_view target);

// True when the path, with "." and ".." segments resolved (%2e read as a dot and as a name),
// still lies under "/v1/": with empty segments merged, and with them kept.
bool stays_under_v1(std::string_view path);

// True when the path (no query) starts with "/v1/" and neither it nor any of its
// percent-decoded forms leaves "/v1/" (also once each segment is cut at ";"), holds
// a backslash or NUL, or has a segment of dots followed by ";".
bool may_pass_through(std::string_view path);

}  // namespace router::handlers
