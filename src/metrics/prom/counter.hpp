#pragma once
// A value that starts at 0 and only grows, and a value that is set.

#include <array>

#include "metrics/prom/atomic_f64.hpp"
#include "metrics/prom/shard.hpp"

namespace metrics::prom {

class Counter {
 public:
  void inc() noexcept { cells_[this_thread_shard()].v.add(1.0); }
  // A negative or NaN amount would make the counter go back; it is ignored.
  void inc_by(double v) noexcept {
    if (!(v >= 0.0)) return;
    cells_[this_thread_shard()].v.add(v);
  }
  double get() const noexcept {
    double total = 0.0;
    for (const auto& c : cells_) total += c.v.load();
    return total;
  }

 private:
  struct alignas(kCacheLine) Cell {
    AtomicF64 v;
  };
  std::array<Cell, kShards> cells_;
};

class Gauge {
 public:
  void set(double v) noexcept { v_.store(v); }
  double get() const noexcept { return v_.load(); }

 private:
  AtomicF64 v_;
};

}  // namespace metrics::prom
