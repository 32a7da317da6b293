#include "platform/allocator.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

TEST(AllocatorTuning, TheCacheSizeJoinsOtherTunablesAndTheUsersOwnStands) {
  struct Case {
    std::optional<std::string_view> current;
    std::optional<std::string> restart_with;
  };
  const Case cases[] = {
      {std::nullopt, "glibc.malloc.tcache_count=4096"},
      {"", "glibc.malloc.tcache_count=4096"},
      {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:glibc.malloc.tcache_count=4096"},
      {"glibc.malloc.tcache_count=7", std::nullopt},
      {"glibc.malloc.arena_max=2:glibc.malloc.tcache_count=0", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::tuned_tunables(c.current), c.restart_with) << c.current.value_or("(unset)");
  }
}

TEST(AllocatorTuning, HeapLimitsAreSetWhereTheUserSetNone) {
  constexpr std::size_t kMapped = std::size_t{4} << 20;
  constexpr std::size_t kTrim = std::size_t{8} << 20;
  struct Case {
    std::optional<std::string_view> current;
    std::optional<std::size_t> mmap_threshold;
    std::optional<std::size_t> trim_threshold;
  };
  const Case cases[] = {
      {std::nullopt, kMapped, kTrim},
      {"glibc.malloc.tcache_count=4096", kMapped, kTrim},
      {"glibc.malloc.mmap_threshold=65536", std::nullopt, kTrim},
      {"glibc.malloc.arena_max=2:glibc.malloc.trim_threshold=0", kMapped, std::nullopt},
      {"glibc.malloc.trim_threshold=0:glibc.malloc.mmap_threshold=65536", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto limits = platform::heap_limits(c.current);
    EXPECT_EQ(limits.mmap_threshold, c.mmap_threshold) << c.current.value_or("(unset)");
    EXPECT_EQ(limits.trim_threshold, c.trim_threshold) << c.current.value_or("(unset)");
  }
}

// A prompt-sized block comes from the heap, not from a mapping of its own that each
// request would fault in afresh.
TEST(AllocatorTuning, APromptSizedBlockIsServedFromTheHeap) {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "glibc's own allocator only";
#else
  ASSERT_TRUE(platform::apply_heap_limits(platform::heap_limits(std::nullopt)));
  const auto mapped_before = mallinfo2().hblks;
  void* block = std::malloc(std::size_t{2} << 20);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(mallinfo2().hblks, mapped_before);
  std::free(block);
#endif
}

}  // namespace
