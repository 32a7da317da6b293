#pragma once
// Per-thread shards: each thread updates its own cache line, so threads recording the
// same series do not fight over one line. Threads beyond kShards share shards.

#include <atomic>
#include <cstddef>

namespace metrics::prom {

inline constexpr std::size_t kShards = 16;
inline constexpr std::size_t kCacheLine = 64;

// The calling thread's shard, fixed for the thread's life.
inline std::size_t this_thread_shard() noexcept {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}

}  // namespace metrics::prom
