#include "platform/allocator.hpp"

#include <cstdlib>

#if defined(__linux__) && defined(__GLIBC__)
#include <sys/auxv.h>
#include <unistd.h>
#define PALVO_GLIBC_TUNABLES 1
#endif

namespace platform {

namespace {

constexpr std::string_view kCacheCount = "glibc.malloc.tcache_count";
// Enough for the nodes of a few hundred KiB of prompt.
constexpr std::string_view kSetting = "glibc.malloc.tcache_count=4096";

}  // namespace

std::optional<std::string> tuned_tunables(std::optional<std::string_view> current) {
  if (current && current->find(kCacheCount) != std::string_view::npos) return std::nullopt;
  std::string value;
  if (current && !current->empty()) {
    value.assign(*current);
    value.push_back(':');
  }
  value.append(kSetting);
  return value;
}

void tune_allocator(char** argv) noexcept {
#if defined(PALVO_GLIBC_TUNABLES) && !defined(__SANITIZE_ADDRESS__)
  // A privileged start drops the variable, and would start again for ever.
  if (getauxval(AT_SECURE) != 0) return;
  try {
    const char* current = std::getenv("GLIBC_TUNABLES");
    auto value = tuned_tunables(current ? std::optional<std::string_view>(current) : std::nullopt);
    // Once set, the variable is there after the restart too, so this runs once.
    if (!value || setenv("GLIBC_TUNABLES", value->c_str(), 1) != 0) return;
    execv("/proc/self/exe", argv);
  } catch (...) {
    // Untuned is slower, not wrong.
  }
#else
  (void)argv;
#endif
}

}  // namespace platform
