#pragma once
// A concurrent map from scope key to block memory, bounded in entries and expiring
// an entry after an idle time since its last lookup or insertion.
//
// Sharded, each shard a mutex over a list in access order; a full cache drops the
// least recently used entry of the inserting shard (of another shard when that one
// holds nothing else). Values are immutable and shared, so a lookup hands out a
// private copy of the handle and no lock outlives the map operation.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "compressor/block_memory.hpp"
#include "util/clock.hpp"

namespace compressor {

using Clock = std::function<util::Instant()>;

class ScopeCache {
 public:
  using Memory = std::shared_ptr<const BlockMemory>;

  // capacity >= 1; an idle time beyond what the monotonic clock spans never expires.
  // An empty clock reads the monotonic clock.
  ScopeCache(std::uint64_t capacity, std::chrono::nanoseconds idle, Clock clock, std::size_t shards);
  ~ScopeCache();
  ScopeCache(const ScopeCache&) = delete;
  ScopeCache& operator=(const ScopeCache&) = delete;

  // Stores `memory` under key and hands back the value it replaces: null when the key
  // was absent or expired. A lookup and an insertion in one step, one lock taken.
  Memory exchange(std::string_view key, Memory memory);
  // Entries that have not expired.
  std::size_t size();

 private:
  struct Shard;

  util::Instant now() const;
  Shard& shard_for(std::string_view key, std::size_t& index);
  // Drops expired entries from the shard's idle end; the shard's lock is held.
  void purge_expired(Shard& shard, util::Instant now);
  bool evict_elsewhere(std::size_t home);

  std::uint64_t capacity_;
  std::chrono::nanoseconds idle_;
  Clock clock_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<std::uint64_t> count_{0};
};

}  // namespace compressor
