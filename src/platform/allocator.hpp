#pragma once
// How the C library's allocator serves the process.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// glibc keeps at most 7 freed blocks of a size per thread. A prompt's JSON tree frees
// thousands of small nodes at once; the rest go to the shared bins, which are merged
// again at every larger allocation of the next request. A larger per-thread cache can
// only be set in the environment before the process starts, so on glibc the program
// starts itself again once with it. Then it sets the heap limits below. Call first in
// main, before any thread; it returns when there is nothing to do or the restart failed.
void tune_allocator(char** argv) noexcept;

// A prompt's body and the text sent upstream are blocks of hundreds of KiB. By default
// glibc maps each such block afresh, or hands the free top of a thread's heap back to
// the system, and the next request faults every page in again. These limits keep such
// blocks in the heap. A limit the user's GLIBC_TUNABLES sets is left to it.
struct HeapLimits {
  std::optional<std::size_t> mmap_threshold;  // larger blocks are mapped on their own
  std::optional<std::size_t> trim_threshold;  // a free top beyond this goes back
};
HeapLimits heap_limits(std::optional<std::string_view> current);
// Sets the limits given; false when the C library refused one or has none (not glibc,
// or under AddressSanitizer, whose allocator is its own).
bool apply_heap_limits(const HeapLimits& limits) noexcept;

// The GLIBC_TUNABLES value to restart with, given the current one; nothing when it
// already sizes the cache (the user's choice stands).
std::optional<std::string> tuned_tunables(std::optional<std::string_view> current);

}  // namespace platform
