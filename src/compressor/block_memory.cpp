#include "compressor/block_memory.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>

namespace compressor {

namespace {

constexpr std::uint64_t kEmptySlot = std::numeric_limits<std::uint64_t>::max();
// Offsets are 32 bits, and the all-ones offset is never one, so no slot reads as empty.
constexpr std::size_t kMaxTextBytes = std::numeric_limits<std::uint32_t>::max() - 1;

// At most three blocks in four slots: short probe runs, a small table.
std::size_t slots_for(std::size_t blocks) { return blocks + blocks / 3 + 1; }

// Where a digest starts its probe, in a table of `slots` (below 2^32), and its tag.
// A digest's bytes are uniform already, so its first two words serve directly.
struct Position {
  std::size_t slot;
  std::uint32_t tag;
};

Position position(const util::Digest256& digest, std::size_t slots) {
  std::uint64_t word = 0;
  std::uint32_t tag = 0;
  std::memcpy(&word, digest.data(), sizeof word);
  std::memcpy(&tag, digest.data() + sizeof word, sizeof tag);
  return {static_cast<std::size_t>(((word >> 32) * slots) >> 32), tag};
}

std::size_t length_size(std::size_t n) {
  std::size_t size = 1;
  for (; n >= 0x80; n >>= 7) ++size;
  return size;
}

char* put_length(char* out, std::size_t n) {
  for (; n >= 0x80; n >>= 7) *out++ = static_cast<char>((n & 0x7F) | 0x80);
  *out++ = static_cast<char>(n);
  return out;
}

std::string_view record_at(const char* at) {
  std::size_t n = 0;
  int shift = 0;
  auto byte = static_cast<unsigned char>(*at++);
  for (; byte & 0x80; byte = static_cast<unsigned char>(*at++), shift += 7) {
    n |= static_cast<std::size_t>(byte & 0x7F) << shift;
  }
  n |= static_cast<std::size_t>(byte) << shift;
  return {at, n};
}

// A memory's buffer is mostly freed on another thread than the one that built it:
// wherever the scope's next text runs. Freeing a large block away from the thread that
// allocated it takes that thread's heap lock, where concurrent requests of one scope
// then queue. So a thread keeps the large buffers it retires and refills them for the
// memories it builds, when one fits a memory with little to spare.
class BufferPool {
 public:
  using Buffer = std::unique_ptr<std::uint64_t[]>;

  // A buffer of at least `words`; its size is left in `words`.
  Buffer take(std::size_t& words) {
    for (std::size_t i = 0; i < count_; ++i) {
      if (spare_[i].words < words || spare_[i].words - words > words / 8) continue;
      Spare s = std::move(spare_[i]);
      spare_[i] = std::move(spare_[--count_]);
      bytes_ -= s.words * sizeof(std::uint64_t);
      words = s.words;
      return std::move(s.buffer);
    }
    return std::make_unique_for_overwrite<std::uint64_t[]>(words);
  }

  void give(Buffer buffer, std::size_t words) {
    const std::size_t bytes = words * sizeof(std::uint64_t);
    // Small buffers come from the per-thread caches of the allocator anyway.
    if (bytes < kMinBytes || count_ == spare_.size() || bytes_ + bytes > kMaxBytes) return;
    bytes_ += bytes;
    spare_[count_++] = Spare{std::move(buffer), words};
  }

 private:
  struct Spare {
    Buffer buffer;
    std::size_t words = 0;
  };
  static constexpr std::size_t kMinBytes = 1024;
  static constexpr std::size_t kMaxBytes = 256 * 1024;
  std::array<Spare, 8> spare_;
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
};

thread_local BufferPool t_buffers;

}  // namespace

BlockMemory::BlockMemory(std::span<const std::string_view> blocks, std::span<const util::Digest256> digests) {
  // Every block takes two bytes at least, so a count past this cannot fit anyway.
  if (blocks.empty() || blocks.size() != digests.size() || blocks.size() > kMaxTextBytes / 2) return;

  // First the distinct blocks and their size, so that the buffer is allocated once,
  // exactly: a table of the first index of every digest, on the stack for short texts.
  constexpr auto kFree = std::numeric_limits<std::uint32_t>::max();
  constexpr std::size_t kInlineSlots = 128;
  std::array<std::uint32_t, kInlineSlots> inline_seen;
  std::unique_ptr<std::uint32_t[]> heap_seen;
  const std::size_t seen_slots = slots_for(blocks.size());
  std::uint32_t* seen = inline_seen.data();
  if (seen_slots > kInlineSlots) {
    heap_seen = std::make_unique_for_overwrite<std::uint32_t[]>(seen_slots);
    seen = heap_seen.get();
  }
  std::fill_n(seen, seen_slots, kFree);
  // The slot that holds the first block with block i's digest, or the free one to take.
  auto slot_of = [&](std::size_t i) {
    auto s = position(digests[i], seen_slots).slot;
    while (seen[s] != kFree && digests[seen[s]] != digests[i]) s = s + 1 == seen_slots ? 0 : s + 1;
    return s;
  };
  std::size_t distinct = 0;
  std::size_t text_bytes = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    auto s = slot_of(i);
    if (seen[s] != kFree) continue;
    seen[s] = static_cast<std::uint32_t>(i);
    ++distinct;
    text_bytes += length_size(blocks[i].size()) + blocks[i].size();
  }
  if (text_bytes > kMaxTextBytes) return;

  const std::size_t slots = slots_for(distinct);
  std::size_t words = slots + (text_bytes + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t);
  buffer_ = t_buffers.take(words);
  std::fill_n(buffer_.get(), slots, kEmptySlot);
  char* const text = reinterpret_cast<char*>(buffer_.get() + slots);
  char* out = text;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (seen[slot_of(i)] != i) continue;  // a repeat
    auto [s, tag] = position(digests[i], slots);
    while (buffer_[s] != kEmptySlot) s = s + 1 == slots ? 0 : s + 1;
    buffer_[s] = std::uint64_t{tag} << 32 | static_cast<std::uint64_t>(out - text);
    out = put_length(out, blocks[i].size());
    out = std::copy(blocks[i].begin(), blocks[i].end(), out);
  }
  slots_ = slots;
  words_ = words;
}

BlockMemory::BlockMemory(BlockMemory&& other) noexcept
    : buffer_(std::move(other.buffer_)),
      slots_(std::exchange(other.slots_, 0)),
      words_(std::exchange(other.words_, 0)) {}

BlockMemory& BlockMemory::operator=(BlockMemory&& other) noexcept {
  buffer_ = std::move(other.buffer_);
  slots_ = std::exchange(other.slots_, 0);
  words_ = std::exchange(other.words_, 0);
  return *this;
}

BlockMemory::~BlockMemory() = default;

void BlockMemory::retire(BlockMemory memory) {
  if (memory.buffer_) t_buffers.give(std::move(memory.buffer_), memory.words_);
}

bool BlockMemory::contains(const util::Digest256& digest, std::string_view block) const {
  if (slots_ == 0) return false;
  auto [s, tag] = position(digest, slots_);
  const char* const text = reinterpret_cast<const char*>(buffer_.get() + slots_);
  // The table always has a free slot, so every probe run ends.
  for (;; s = s + 1 == slots_ ? 0 : s + 1) {
    const std::uint64_t slot = buffer_[s];
    if (slot == kEmptySlot) return false;
    if (slot >> 32 == tag && record_at(text + static_cast<std::uint32_t>(slot)) == block) return true;
  }
}

}  // namespace compressor
