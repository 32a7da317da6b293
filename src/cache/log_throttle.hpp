#pragma once
// One log line per period for an error that repeats (a full disk fails every write):
// the events held back meanwhile are counted into the next line let through.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace cache::store {

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogThrottle(Clock::duration period) : period_(period) {}

  // Counts one event. When its line is due: the number of events it stands for
  // (itself and those held back since the last line).
  std::optional<std::uint64_t> admit(Clock::time_point now) {
    std::lock_guard guard(mu_);
    ++held_;
    if (last_ && now - *last_ < period_) return std::nullopt;
    last_ = now;
    return std::exchange(held_, 0);
  }

 private:
  const Clock::duration period_;
  std::mutex mu_;
  std::optional<Clock::time_point> last_;
  std::uint64_t held_ = 0;
};

}  // namespace cache::store
