#pragma once
// A concurrent map from scope key to block memory, bounded in entries and in bytes,
// and expiring an entry after an idle time since its last lookup or insertion.
//
// Sharded, each shard a mutex over a list in access order; when a bound is passed the
// least recently used entries of the inserting shard give way (of other shards when
// that one holds nothing else). Memories are moved in and out, never shared, and
// whatever an operation drops is freed after its lock is let go.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string_view>
#include <vector>

#include "compressor/block_memory.hpp"
#include "util/clock.hpp"

namespace compressor {

using Clock = std::function<util::Instant()>;

class ScopeCache {
 public:
  // capacity >= 1; an idle time beyond what the monotonic clock spans never expires.
  // An empty clock reads the monotonic clock.
  ScopeCache(std::uint64_t capacity, std::size_t byte_budget, std::chrono::nanoseconds idle, Clock clock,
             std::size_t shards);
  ~ScopeCache();
  ScopeCache(const ScopeCache&) = delete;
  ScopeCache& operator=(const ScopeCache&) = delete;

  // Stores `memory` under key and hands back the memory it replaces: an empty one when
  // the key was absent or expired. A lookup and an insertion in one step, one lock
  // taken. An empty memory, or one heavier than the whole budget, is not stored: the
  // key's entry goes instead, so that the key never keeps an older text.
  BlockMemory exchange(std::string_view key, BlockMemory memory);
  // Entries that have not expired.
  std::size_t size();
  // What the entries weigh: their memories, keys and bookkeeping.
  std::size_t bytes() const { return bytes_.load(); }

 private:
  struct Node;
  struct Shard;
  using Dropped = std::list<Node>;
  using NodeIt = std::list<Node>::iterator;

  util::Instant now() const;
  Shard& shard_for(std::string_view key, std::size_t& index);
  // The shard's lock is held for these; what they remove lands in `dropped`.
  void purge_expired(Shard& shard, util::Instant now, Dropped& dropped);
  void drop(Shard& shard, NodeIt node, Dropped& dropped);
  void drop_oldest(Shard& shard, Dropped& dropped);
  bool over_bounds() const;
  bool evict_elsewhere(std::size_t home);

  std::uint64_t capacity_;
  std::size_t byte_budget_;
  std::chrono::nanoseconds idle_;
  Clock clock_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::size_t> bytes_{0};
};

}  // namespace compressor
