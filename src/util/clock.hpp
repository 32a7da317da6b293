#pragma once
// Wall-clock readings as the cache and the dashboard store them.

#include <chrono>
#include <cstdint>

namespace util {

// Seconds and nanoseconds since the UNIX epoch; zero when the clock reads before it.
struct UnixTime {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;
};

inline UnixTime to_unix_time(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  if (ns <= 0) return {};
  return {ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

inline UnixTime unix_now() { return to_unix_time(std::chrono::system_clock::now()); }

// Nanoseconds since the UNIX epoch as a signed 64-bit count; 0 before the epoch.
inline std::int64_t unix_now_nanos() {
  auto t = unix_now();
  return t.secs * 1'000'000'000 + t.nanos;
}

using MonoClock = std::chrono::steady_clock;
using Instant = MonoClock::time_point;

}  // namespace util
