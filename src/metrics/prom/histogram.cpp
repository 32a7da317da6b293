/*
 * Counts each observation into one bucket of the calling thread's row and adds it to that shard's
 * sum. Readers sum every shard, turning the counts cumulative only when asked.
 */
#include "metrics/prom/histogram.hpp"

namespace metrics::prom {

namespace {

constexpr std::size_t kPerLine = kCacheLine / sizeof(std::uint64_t);

}  // namespace

Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds),
      stride_((bounds.size() + 1 + kPerLine - 1) / kPerLine * kPerLine + kPerLine),
      counts_(std::make_unique<std::atomic<std::uint64_t>[]>(stride_ * kShards)),
      sums_(std::make_unique<SumCell[]>(kShards)) {}

void Histogram::observe(double v) noexcept {
  std::size_t i = 0;
  // A value equal to a bound belongs to that bound's bucket; NaN falls through to "+Inf".
  while (i < bounds_.size() && !(v <= bounds_[i])) ++i;
  std::size_t shard = this_thread_shard();
  counts_[shard * stride_ + i].fetch_add(1, std::memory_order_relaxed);
  sums_[shard].v.add(v);
}

std::vector<std::uint64_t> Histogram::cumulative_counts() const {
  std::vector<std::uint64_t> out(bounds_.size() + 1);
  for (std::size_t shard = 0; shard < kShards; ++shard) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] += counts_[shard * stride_ + i].load(std::memory_order_relaxed);
  }
  // A prefix sum over the merged per-bucket counts makes them cumulative, so the last entry is the
  // total number of observations.
  for (std::size_t i = 1; i < out.size(); ++i) out[i] += out[i - 1];
  return out;
}

double Histogram::sum() const noexcept {
  double total = 0.0;
  for (std::size_t shard = 0; shard < kShards; ++shard) total += sums_[shard].v.load();
  return total;
}

}  // namespace metrics::prom
