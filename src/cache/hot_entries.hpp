#pragma once
// Entries lately read from the file, kept decoded: a repeated hit (a client's retry,
// the same question asked again) then costs no read transaction, decompression or
// decoding. Bounded in bytes, least recently used first out, and in time: a change
// another program makes to the file is seen within a second. A key the store writes,
// deletes or leaves with its file is dropped before the change can be seen, and a read
// that began before such a change cannot put back what it found.

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cache/entry.hpp"

namespace cache::store {

// What the entries lately read take in memory by default.
inline constexpr std::size_t kHotEntryBytes = 16u << 20;

class HotEntries {
 public:
  explicit HotEntries(std::size_t max_bytes) noexcept : shard_bytes_(max_bytes / kShards) {}

  // The entry held for the key, unless it expired by `now` (nanoseconds since the epoch).
  std::optional<entry::Entry> find(std::string_view key, std::int64_t now);

  // Taken before a read of the file; keep() turns the entry away should the key have
  // changed since.
  std::uint64_t stamp(std::string_view key);
  // `expiry`: as stored, 0 for none.
  void keep(const entry::Entry& e, std::int64_t expiry, std::uint64_t stamp, std::int64_t now);

  // Around the commit of a write of the key: from the first call until the second,
  // nothing read is kept, so a value read before the commit cannot outlive it.
  void changing(std::string_view key);
  void changed(std::string_view key);
  // After a committed deletion of the key.
  void forget(std::string_view key);
  // When another file takes the store's place.
  void forget_all();

 private:
  static constexpr std::size_t kShards = 16;
  static constexpr std::int64_t kHeldNanos = 1'000'000'000;
  struct Held {
    std::string key;
    std::shared_ptr<const entry::Entry> entry;
    std::int64_t expiry;
    std::int64_t kept_at;
    std::size_t bytes;
  };
  struct Shard {
    std::mutex mu;
    std::uint64_t changes = 0;
    std::uint32_t writing = 0;  // commits under way
    std::size_t bytes = 0;
    std::list<Held> order;  // most recently used first
    std::unordered_map<std::string_view, std::list<Held>::iterator> by_key;
  };
  Shard& shard(std::string_view key) noexcept;
  static void erase(Shard& s, std::list<Held>::iterator it);

  const std::size_t shard_bytes_;
  std::array<Shard, kShards> shards_;
};

}  // namespace cache::store
