/*
 * Keeps decoded entries in shards chosen by key hash, each a mutex-guarded list ordered by use, a
 * map from key to list node and a byte total. find() promotes a hit and drops an entry that
 * expired or was kept over a second ago. keep() admits an entry only if the shard's change counter
 * still equals the stamp taken before the read and no commit is under way. changing(), changed(),
 * forget() and forget_all() bump that counter, so any read stamped earlier is turned away.
 */
#include "cache/hot_entries.hpp"

#include "cache/encoding.hpp"
#include "cache/key_index.hpp"

namespace cache::store {

HotEntries::Shard& HotEntries::shard(std::string_view key) noexcept {
  return shards_[KeyIndex::hash(key) % kShards];
}

void HotEntries::erase(Shard& s, std::list<Held>::iterator it) {
  s.bytes -= it->bytes;
  // The map's key views the node's own string, so the map entry goes before the node does.
  s.by_key.erase(it->key);
  s.order.erase(it);
}

std::optional<entry::Entry> HotEntries::find(std::string_view key, std::int64_t now) {
  std::shared_ptr<const entry::Entry> found;
  {
    Shard& s = shard(key);
    std::lock_guard lock(s.mu);
    auto it = s.by_key.find(key);
    if (it == s.by_key.end()) return std::nullopt;
    const Held& held = *it->second;
    // A clock set back counts as time gone by.
    if (encoding::is_expired(held.expiry, now) || now - held.kept_at > kHeldNanos || now < held.kept_at) {
      erase(s, it->second);
      return std::nullopt;  // the file's own lookup deals with the row
    }
    // Splicing moves the node to the front without invalidating the iterator the map holds.
    s.order.splice(s.order.begin(), s.order, it->second);
    found = it->second->entry;
  }
  // The shared_ptr keeps the entry alive even if another thread erases it once the lock is
  // released.
  return *found;  // copied outside the lock
}

std::uint64_t HotEntries::stamp(std::string_view key) {
  Shard& s = shard(key);
  std::lock_guard lock(s.mu);
  return s.changes;
}

void HotEntries::keep(const entry::Entry& e, std::int64_t expiry, std::uint64_t stamp, std::int64_t now) {
  // With the default 16 MiB over 16 shards, each shard holds 1 MiB, so anything estimated above
  // 256 KiB is never kept.
  const std::size_t bytes = e.key.size() * 2 + e.raw_sse.size() + e.model.size() + sizeof(Held) + 64;
  // One entry may take a quarter of its shard: a few large ones do not empty it.
  if (bytes > shard_bytes_ / 4) return;
  auto held = std::make_shared<const entry::Entry>(e);
  Shard& s = shard(e.key);
  std::lock_guard lock(s.mu);
  if (s.changes != stamp || s.writing != 0) return;
  if (auto it = s.by_key.find(e.key); it != s.by_key.end()) erase(s, it->second);
  while (!s.order.empty() && s.bytes + bytes > shard_bytes_) erase(s, std::prev(s.order.end()));
  s.order.push_front(Held{e.key, std::move(held), expiry, now, bytes});
  s.by_key.emplace(s.order.front().key, s.order.begin());
  s.bytes += bytes;
}

void HotEntries::changing(std::string_view key) {
  Shard& s = shard(key);
  std::lock_guard lock(s.mu);
  ++s.changes;
  ++s.writing;
  if (auto it = s.by_key.find(key); it != s.by_key.end()) erase(s, it->second);
}

void HotEntries::changed(std::string_view key) {
  Shard& s = shard(key);
  std::lock_guard lock(s.mu);
  // Bumped again so that a read stamped while the write was under way is also refused.
  ++s.changes;
  --s.writing;
  if (auto it = s.by_key.find(key); it != s.by_key.end()) erase(s, it->second);
}

void HotEntries::forget(std::string_view key) {
  Shard& s = shard(key);
  std::lock_guard lock(s.mu);
  ++s.changes;
  if (auto it = s.by_key.find(key); it != s.by_key.end()) erase(s, it->second);
}

void HotEntries::forget_all() {
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    ++s.changes;
    s.by_key.clear();
    s.order.clear();
    s.bytes = 0;
  }
}

}  // namespace cache::store
