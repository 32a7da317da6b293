#pragma once
// A configured span of time: whole seconds plus a nanosecond part below one second.
// Unlike std::chrono it holds every value of an unsigned 64-bit second count.

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>

namespace util {

struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // < 1'000'000'000

  static constexpr Duration from_secs(std::uint64_t s) { return {s, 0}; }
  static constexpr Duration from_millis(std::uint64_t ms) {
    return {ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
  }
  static constexpr Duration from_micros(std::uint64_t us) {
    return {us / 1'000'000, static_cast<std::uint32_t>((us % 1'000'000) * 1000)};
  }
  static constexpr Duration from_nanos(std::uint64_t ns) {
    return {ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
  }

  constexpr bool is_zero() const { return secs == 0 && nanos == 0; }
  constexpr double as_secs_f64() const {
    return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9;
  }

  // Sum, or nothing when the seconds overflow.
  constexpr std::optional<Duration> checked_add(Duration o) const {
    std::uint64_t s = secs;
    std::uint64_t n = std::uint64_t{nanos} + o.nanos;
    if (n >= 1'000'000'000) {
      n -= 1'000'000'000;
      if (s == UINT64_MAX) return std::nullopt;
      ++s;
    }
    if (o.secs > UINT64_MAX - s) return std::nullopt;
    return Duration{s + o.secs, static_cast<std::uint32_t>(n)};
  }

  // For timers: saturates at the largest nanosecond count a steady clock holds.
  std::chrono::nanoseconds to_chrono() const {
    constexpr std::uint64_t kMaxSecs = INT64_MAX / 1'000'000'000 - 1;
    if (secs > kMaxSecs) return std::chrono::nanoseconds::max();
    return std::chrono::nanoseconds(static_cast<std::int64_t>(secs) * 1'000'000'000 + nanos);
  }

  static Duration from_chrono(std::chrono::nanoseconds d) {
    if (d.count() <= 0) return {};
    return from_nanos(static_cast<std::uint64_t>(d.count()));
  }

  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

}  // namespace util
