#include "platform/allocator.hpp"

#include <cstdlib>

#if defined(__linux__) && defined(__GLIBC__)
#include <malloc.h>
#include <sys/auxv.h>
#include <unistd.h>
#define PALVO_GLIBC_TUNABLES 1
#endif

namespace platform {

namespace {

constexpr std::string_view kCacheCount = "glibc.malloc.tcache_count";
// Enough for the nodes of a few hundred KiB of prompt.
constexpr std::string_view kSetting = "glibc.malloc.tcache_count=4096";

// Blocks up to a few MiB stay in the heap; glibc's own rule keeps twice that as free top.
constexpr std::size_t kMmapThreshold = std::size_t{4} << 20;
constexpr std::size_t kTrimThreshold = 2 * kMmapThreshold;

bool names(std::optional<std::string_view> tunables, std::string_view name) {
  return tunables && tunables->find(name) != std::string_view::npos;
}

}  // namespace

HeapLimits heap_limits(std::optional<std::string_view> current) {
  HeapLimits limits;
  if (!names(current, "glibc.malloc.mmap_threshold")) limits.mmap_threshold = kMmapThreshold;
  if (!names(current, "glibc.malloc.trim_threshold")) limits.trim_threshold = kTrimThreshold;
  return limits;
}

bool apply_heap_limits(const HeapLimits& limits) noexcept {
#if defined(PALVO_GLIBC_TUNABLES) && !defined(__SANITIZE_ADDRESS__)
  bool ok = true;
  if (limits.mmap_threshold) ok = mallopt(M_MMAP_THRESHOLD, static_cast<int>(*limits.mmap_threshold)) == 1 && ok;
  if (limits.trim_threshold) ok = mallopt(M_TRIM_THRESHOLD, static_cast<int>(*limits.trim_threshold)) == 1 && ok;
  return ok;
#else
  (void)limits;
  return false;
#endif
}

std::optional<std::string> tuned_tunables(std::optional<std::string_view> current) {
  if (names(current, kCacheCount)) return std::nullopt;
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
  const char* env = std::getenv("GLIBC_TUNABLES");
  const auto current = env ? std::optional<std::string_view>(env) : std::nullopt;
  const HeapLimits limits = heap_limits(current);
  // A privileged start drops the variable, and would start again for ever.
  if (getauxval(AT_SECURE) == 0) {
    try {
      // Once set, the variable is there after the restart too, so this runs once.
      if (auto value = tuned_tunables(current); value && setenv("GLIBC_TUNABLES", value->c_str(), 1) == 0) {
        execv("/proc/self/exe", argv);
      }
    } catch (...) {
      // Untuned is slower, not wrong.
    }
  }
  (void)apply_heap_limits(limits);  // refused: slower, not wrong
#else
  (void)argv;
#endif
}

}  // namespace platform
