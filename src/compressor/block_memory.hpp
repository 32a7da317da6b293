#pragma once
// What a scope remembers: the distinct blocks of its last text, found by their
// SHA-256 digests, all in one buffer so that its size stays near the text's.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "util/sha256.hpp"

namespace compressor {

class BlockMemory {
 public:
  // Remembers nothing.
  BlockMemory() = default;
  // The distinct blocks of a text; digests[i] is the SHA-256 digest of blocks[i]. Blocks
  // that together reach 4 GiB are not remembered at all.
  BlockMemory(std::span<const std::string_view> blocks, std::span<const util::Digest256> digests);

  BlockMemory(BlockMemory&& other) noexcept;
  BlockMemory& operator=(BlockMemory&& other) noexcept;
  BlockMemory(const BlockMemory&) = delete;
  BlockMemory& operator=(const BlockMemory&) = delete;
  ~BlockMemory();

  // Whether a block with this digest and exactly this text is remembered.
  bool contains(const util::Digest256& digest, std::string_view block) const;
  bool empty() const { return slots_ == 0; }
  // The heap bytes held.
  std::size_t bytes() const { return words_ * sizeof(std::uint64_t); }

  // Frees a memory handed back by the scope cache; this thread may refill its buffer.
  static void retire(BlockMemory memory);

 private:
  // The buffer starts with a hash table of slots, each 32 bits of a block's digest and
  // the offset of its text; the texts follow, each after its length.
  std::unique_ptr<std::uint64_t[]> buffer_;
  std::size_t slots_ = 0;
  std::size_t words_ = 0;
};

}  // namespace compressor
