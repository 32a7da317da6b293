// What the tracker really keeps on the heap, counted by this program's own operator
// new, so that an allocation its accounting misses shows up.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "compressor/state_tracker.hpp"

namespace {

std::atomic<std::ptrdiff_t> g_live_bytes{0};
// Keeps max_align_t alignment for what follows the size.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* counted_new(std::size_t size) {
  auto* p = static_cast<char*>(std::malloc(size + kHeader));
  if (p == nullptr) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(p) = size;
  g_live_bytes.fetch_add(static_cast<std::ptrdiff_t>(size));
  return p + kHeader;
}

void counted_delete(void* ptr) noexcept {
  if (ptr == nullptr) return;
  auto* p = static_cast<char*>(ptr) - kHeader;
  g_live_bytes.fetch_sub(static_cast<std::ptrdiff_t>(*reinterpret_cast<std::size_t*>(p)));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }

namespace compressor {
namespace {

// 30,000 distinct blocks of six to eight bytes, as a prompt of short numbered lines.
std::string small_blocks(const std::string& client) {
  std::string text;
  for (int i = 0; i < 30000; ++i) text.append(client).append(std::to_string(i)).append("\n\n");
  return text;
}

TEST(TrackerFootprint, ManySmallBlocksCostTheTextAndAFewBytesEach) {
  StateTracker tracker(0, util::Duration{});
  constexpr int kScopes = 20;
  std::size_t text_bytes = 0;
  std::ptrdiff_t grown = 0;
  for (int c = 0; c < kScopes; ++c) {
    const auto text = small_blocks("c" + std::to_string(c) + ":");
    text_bytes += text.size() - 30000 * 2;  // without the blank lines between blocks
    const auto before = g_live_bytes.load();
    (void)tracker.compress_message("tenant", std::to_string(c), text);
    grown += g_live_bytes.load() - before;
  }
  EXPECT_LE(grown, static_cast<std::ptrdiff_t>(text_bytes + 16 * 30000 * kScopes + 1024 * kScopes));
  EXPECT_GE(grown, static_cast<std::ptrdiff_t>(text_bytes));
  // The budget counts at least what is really held.
  EXPECT_GE(static_cast<std::ptrdiff_t>(tracker.remembered_bytes()), grown);
}

}  // namespace
}  // namespace compressor
