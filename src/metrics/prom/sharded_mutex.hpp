#pragma once
// A reader-writer lock whose readers lock only their own thread's shard, so concurrent
// readers share no cache line; a writer locks every shard.

#include <array>
#include <shared_mutex>

#include "metrics/prom/shard.hpp"

namespace metrics::prom {

class ShardedSharedMutex {
 public:
  // For std::shared_lock: the calling thread's shard.
  std::shared_mutex& reader() noexcept { return shards_[this_thread_shard()].mu; }

  // For std::unique_lock: all shards, always in the same order.
  void lock() {
    for (auto& s : shards_) s.mu.lock();
  }
  void unlock() {
    for (auto it = shards_.rbegin(); it != shards_.rend(); ++it) it->mu.unlock();
  }

 private:
  struct alignas(kCacheLine) Shard {
    std::shared_mutex mu;
  };
  std::array<Shard, kShards> shards_;
};

}  // namespace metrics::prom
