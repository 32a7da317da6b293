/*
 * Lifts the soft limit on open descriptors to the hard limit (capped at OPEN_MAX on macOS) through
 * getrlimit and setrlimit, with the system's message on failure; on Windows it returns success at
 * once.
 */
#include "platform/resource_limits.hpp"

#ifndef _WIN32
#include <sys/resource.h>

#include <cerrno>
#include <climits>
#include <cstring>
#endif

namespace platform {

util::Status<std::string> raise_open_file_limit() {
#ifdef _WIN32
  return util::kOk;
#else
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return util::Err{std::string("getrlimit: ") + std::strerror(errno)};
  rlim_t target = limit.rlim_max;
#if defined(__APPLE__) && defined(OPEN_MAX)
  // macOS refuses a soft limit above OPEN_MAX, an unlimited hard limit included.
  if (target == RLIM_INFINITY || target > OPEN_MAX) target = OPEN_MAX;
#endif
  // A soft limit at or above the target is left as it is, unless it is unlimited: that one is set
  // to the target, which on macOS brings it down to OPEN_MAX.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= target) return util::kOk;
  limit.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return util::Err{std::string("setrlimit: ") + std::strerror(errno)};
  return util::kOk;
#endif
}

}  // namespace platform
