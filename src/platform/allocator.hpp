#pragma once
// How the C library's allocator serves the process.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// glibc keeps at most 7 freed blocks of a size per thread. A prompt's JSON tree frees
// thousands of small nodes at once; the rest go to the shared bins, which are merged
// again at every larger allocation of the next request. A larger per-thread cache can
// only be set in the environment before the process starts, so on glibc the program
// starts itself again once with it. Call first in main, before any thread; it returns
// when there is nothing to do or the restart failed.
void tune_allocator(char** argv) noexcept;

// The GLIBC_TUNABLES value to restart with, given the current one; nothing when it
// already sizes the cache (the user's choice stands).
std::optional<std::string> tuned_tunables(std::optional<std::string_view> current);

}  // namespace platform
