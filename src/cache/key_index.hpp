#pragma once
// The keys the cache file holds, as counted 64-bit hashes, so that a lookup of an
// absent key (nearly every request) never reaches the database. A key it says may
// be held may still be absent (two keys share a hash, a write was rolled back); a
// key it says is absent is never held: it learns of a row before the row is
// committed and forgets it only after its deletion is.

#include <array>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace cache::store {

class KeyIndex {
 public:
  static std::uint64_t hash(std::string_view key) noexcept;

  bool may_hold(std::string_view key) const;
  void add(std::string_view key);
  void remove(std::string_view key);
  // Replaces every entry by these hashes (those of another file's keys).
  void assign(const std::vector<std::uint64_t>& hashes);

 private:
  static constexpr std::size_t kShards = 16;  // lookups from every worker meet here
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::uint64_t, std::uint32_t> counts;
  };
  Shard& shard(std::uint64_t h) noexcept { return shards_[h % kShards]; }
  const Shard& shard(std::uint64_t h) const noexcept { return shards_[h % kShards]; }

  std::array<Shard, kShards> shards_;
};

}  // namespace cache::store
