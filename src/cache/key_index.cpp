/*
 * Counts how many stored keys share each hash, in locked shards. may_hold() can answer true for a
 * key that collides with a stored one, but not false for a counted key. Counting lets colliding
 * keys coexist: removing one leaves the hash held.
 */
#include "cache/key_index.hpp"

#include <functional>

namespace cache::store {

std::uint64_t KeyIndex::hash(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }

bool KeyIndex::may_hold(std::string_view key) const {
  const std::uint64_t h = hash(key);
  const Shard& s = shard(h);
  std::lock_guard guard(s.mu);
  return s.counts.contains(h);
}

void KeyIndex::add(std::string_view key) {
  const std::uint64_t h = hash(key);
  Shard& s = shard(h);
  std::lock_guard guard(s.mu);
  ++s.counts[h];
}

void KeyIndex::remove(std::string_view key) {
  const std::uint64_t h = hash(key);
  Shard& s = shard(h);
  std::lock_guard guard(s.mu);
  auto it = s.counts.find(h);
  // Removing a hash never added does nothing.
  if (it == s.counts.end()) return;
  if (--it->second == 0) s.counts.erase(it);
}

void KeyIndex::assign(const std::vector<std::uint64_t>& hashes) {
  std::array<std::unordered_map<std::uint64_t, std::uint32_t>, kShards> fresh;
  // The new tables are built without any lock held.
  for (std::uint64_t h : hashes) ++fresh[h % kShards][h];
  for (std::size_t i = 0; i < kShards; ++i) {
    // Shards are swapped one at a time, so a concurrent reader may see some shards already
    // replaced and others not yet.
    std::lock_guard guard(shards_[i].mu);
    shards_[i].counts.swap(fresh[i]);
  }
}

}  // namespace cache::store
