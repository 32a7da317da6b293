#pragma once
// Observations counted in fixed buckets, with their sum. An observation touches one
// bucket count and the sum of the calling thread's shard; cumulative counts are built
// only when rendering.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "metrics/prom/atomic_f64.hpp"
#include "metrics/prom/shard.hpp"

namespace metrics::prom {

class Histogram {
 public:
  // bounds: ascending upper bounds with static storage duration.
  explicit Histogram(std::span<const double> bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void observe(double v) noexcept;

  std::span<const double> bounds() const noexcept { return bounds_; }
  // Cumulative count per bound, then the "+Inf" count (the number of observations).
  std::vector<std::uint64_t> cumulative_counts() const;
  double sum() const noexcept;

 private:
  struct alignas(kCacheLine) SumCell {
    AtomicF64 v;
  };

  std::span<const double> bounds_;
  // Per shard a row of bounds + 1 counts (the last one for "+Inf"), not cumulative.
  // Rows are a cache line further apart than their length so no two share a line.
  std::size_t stride_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
  std::unique_ptr<SumCell[]> sums_;
};

}  // namespace metrics::prom
