#pragma once
// A 64-bit floating-point value updated without locks from any thread.

#include <atomic>

namespace metrics::prom {

class AtomicF64 {
 public:
  AtomicF64() = default;
  AtomicF64(const AtomicF64&) = delete;
  AtomicF64& operator=(const AtomicF64&) = delete;

  void add(double v) noexcept { v_.fetch_add(v, std::memory_order_relaxed); }
  void store(double v) noexcept { v_.store(v, std::memory_order_relaxed); }
  double load() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  static_assert(std::atomic<double>::is_always_lock_free);
  std::atomic<double> v_{0.0};
};

}  // namespace metrics::prom
