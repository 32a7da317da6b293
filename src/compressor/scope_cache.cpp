#include "compressor/scope_cache.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace compressor {

namespace {

// An entry's list and index nodes and its share of the index's buckets (a whole first
// bucket array when it is alone in its shard), rounded up.
constexpr std::size_t kEntryBytes = 256;

std::size_t weight_of(std::string_view key, const BlockMemory& memory) {
  return kEntryBytes + key.size() + memory.bytes();
}

}  // namespace

struct ScopeCache::Node {
  std::string key;
  BlockMemory memory;
  util::Instant last_access;
  std::size_t weight = 0;
};

struct alignas(64) ScopeCache::Shard {
  std::mutex mutex;
  std::list<Node> order;  // front: most recently used
  // Keys view the strings held by the list's nodes, which never move.
  std::unordered_map<std::string_view, std::list<Node>::iterator> index;
};

ScopeCache::ScopeCache(std::uint64_t capacity, std::size_t byte_budget, std::chrono::nanoseconds idle,
                       Clock clock, std::size_t shards)
    : capacity_(std::max<std::uint64_t>(capacity, 1)),
      byte_budget_(byte_budget),
      idle_(idle),
      clock_(std::move(clock)) {
  auto n = std::clamp<std::uint64_t>(shards, 1, capacity_);
  shards_.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) shards_.push_back(std::make_unique<Shard>());
}

ScopeCache::~ScopeCache() = default;

util::Instant ScopeCache::now() const { return clock_ ? clock_() : util::MonoClock::now(); }

ScopeCache::Shard& ScopeCache::shard_for(std::string_view key, std::size_t& index) {
  index = std::hash<std::string_view>{}(key) % shards_.size();
  return *shards_[index];
}

void ScopeCache::drop(Shard& shard, NodeIt node, Dropped& dropped) {
  shard.index.erase(node->key);
  count_.fetch_sub(1);
  bytes_.fetch_sub(node->weight);
  // Moved out whole, without allocating; freed once the lock is let go.
  dropped.splice(dropped.end(), shard.order, node);
}

void ScopeCache::drop_oldest(Shard& shard, Dropped& dropped) {
  drop(shard, std::prev(shard.order.end()), dropped);
}

void ScopeCache::purge_expired(Shard& shard, util::Instant now, Dropped& dropped) {
  // The list runs in access order, so the expired entries are all at its back.
  while (!shard.order.empty() && now - shard.order.back().last_access >= idle_) drop_oldest(shard, dropped);
}

bool ScopeCache::over_bounds() const { return count_.load() > capacity_ || bytes_.load() > byte_budget_; }

BlockMemory ScopeCache::exchange(std::string_view key, BlockMemory memory) {
  auto t = now();
  std::size_t home = 0;
  auto& shard = shard_for(key, home);
  // A text that outweighs the whole budget is not remembered.
  const std::size_t weight = weight_of(key, memory);
  const bool keep = !memory.empty() && weight <= byte_budget_;
  // Both freed by the caller or on return, after the lock is let go: they may be large.
  BlockMemory previous;
  Dropped dropped;
  {
    std::lock_guard lock(shard.mutex);
    // Takes an expired entry of this key too, so that an entry found below is live.
    purge_expired(shard, t, dropped);
    if (auto it = shard.index.find(key); it != shard.index.end()) {
      auto node = it->second;
      previous = std::move(node->memory);
      if (!keep) {
        drop(shard, node, dropped);
        return previous;
      }
      node->memory = std::move(memory);
      bytes_.fetch_add(weight);
      bytes_.fetch_sub(std::exchange(node->weight, weight));
      node->last_access = t;
      shard.order.splice(shard.order.begin(), shard.order, node);
    } else {
      if (!keep) return previous;
      if (count_.load() >= capacity_ && !shard.order.empty()) drop_oldest(shard, dropped);
      shard.order.push_front(Node{std::string(key), std::move(memory), t, weight});
      shard.index.emplace(shard.order.front().key, shard.order.begin());
      count_.fetch_add(1);
      bytes_.fetch_add(weight);
    }
    while (bytes_.load() > byte_budget_ && shard.order.size() > 1) drop_oldest(shard, dropped);
  }
  // Only one shard is ever locked at a time; concurrent inserts may overshoot for a
  // moment, and each of them trims back here.
  while (over_bounds()) {
    if (!evict_elsewhere(home)) break;
  }
  return previous;
}

bool ScopeCache::evict_elsewhere(std::size_t home) {
  auto t = now();
  for (std::size_t k = 1; k <= shards_.size(); ++k) {
    auto& shard = *shards_[(home + k) % shards_.size()];
    Dropped dropped;
    std::lock_guard lock(shard.mutex);
    purge_expired(shard, t, dropped);
    if (!dropped.empty()) return true;
    if (shard.order.empty()) continue;
    drop_oldest(shard, dropped);
    return true;
  }
  return false;
}

std::size_t ScopeCache::size() {
  auto t = now();
  std::size_t total = 0;
  for (auto& shard : shards_) {
    Dropped dropped;
    std::lock_guard lock(shard->mutex);
    purge_expired(*shard, t, dropped);
    total += shard->order.size();
  }
  return total;
}

}  // namespace compressor
