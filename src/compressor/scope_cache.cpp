#include "compressor/scope_cache.hpp"

#include <algorithm>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace compressor {

namespace {

struct Node {
  std::string key;
  ScopeCache::Memory memory;
  util::Instant last_access;
};

}  // namespace

struct alignas(64) ScopeCache::Shard {
  std::mutex mutex;
  std::list<Node> order;  // front: most recently used
  // Keys view the strings held by the list's nodes, which never move.
  std::unordered_map<std::string_view, std::list<Node>::iterator> index;
};

ScopeCache::ScopeCache(std::uint64_t capacity, std::chrono::nanoseconds idle, Clock clock, std::size_t shards)
    : capacity_(std::max<std::uint64_t>(capacity, 1)), idle_(idle), clock_(std::move(clock)) {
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

void ScopeCache::purge_expired(Shard& shard, util::Instant now) {
  // The list runs in access order, so the expired entries are all at its back.
  while (!shard.order.empty() && now - shard.order.back().last_access >= idle_) {
    shard.index.erase(shard.order.back().key);
    shard.order.pop_back();
    count_.fetch_sub(1);
  }
}

ScopeCache::Memory ScopeCache::exchange(std::string_view key, Memory memory) {
  auto t = now();
  std::size_t home = 0;
  auto& shard = shard_for(key, home);
  Memory previous;  // freed by the caller, after the lock is let go: it may hold long texts
  {
    std::lock_guard lock(shard.mutex);
    // Takes an expired entry of this key too, so that an entry found below is live.
    purge_expired(shard, t);
    if (auto it = shard.index.find(key); it != shard.index.end()) {
      auto node = it->second;
      previous = std::exchange(node->memory, std::move(memory));
      node->last_access = t;
      shard.order.splice(shard.order.begin(), shard.order, node);
      return previous;
    }
    if (count_.load() >= capacity_ && !shard.order.empty()) {
      shard.index.erase(shard.order.back().key);
      shard.order.pop_back();
      count_.fetch_sub(1);
    }
    shard.order.push_front(Node{std::string(key), std::move(memory), t});
    shard.index.emplace(shard.order.front().key, shard.order.begin());
    count_.fetch_add(1);
  }
  // Only one shard is ever locked at a time; concurrent inserts may overshoot for a
  // moment, and each of them trims back here.
  while (count_.load() > capacity_) {
    if (!evict_elsewhere(home)) break;
  }
  return nullptr;
}

bool ScopeCache::evict_elsewhere(std::size_t home) {
  auto t = now();
  for (std::size_t k = 1; k <= shards_.size(); ++k) {
    auto& shard = *shards_[(home + k) % shards_.size()];
    std::lock_guard lock(shard.mutex);
    auto before = shard.order.size();
    purge_expired(shard, t);
    if (shard.order.size() < before) return true;
    if (shard.order.empty()) continue;
    shard.index.erase(shard.order.back().key);
    shard.order.pop_back();
    count_.fetch_sub(1);
    return true;
  }
  return false;
}

std::size_t ScopeCache::size() {
  auto t = now();
  std::size_t total = 0;
  for (auto& shard : shards_) {
    std::lock_guard lock(shard->mutex);
    purge_expired(*shard, t);
    total += shard->order.size();
  }
  return total;
}

}  // namespace compressor
