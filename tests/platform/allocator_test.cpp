#include "platform/allocator.hpp"

#include <gtest/gtest.h>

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

}  // namespace
