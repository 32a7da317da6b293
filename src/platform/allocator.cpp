#include "platform/allocator.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {

void tune_allocator() noexcept {
#if defined(__GLIBC__)
  // A fixed threshold also stops glibc from moving it, and a matching trim threshold
  // keeps freed heap from being handed back and faulted in again on the next request.
  constexpr int kMapAbove = 8 * 1024 * 1024;
  constexpr int kTrimAbove = 64 * 1024 * 1024;
  mallopt(M_MMAP_THRESHOLD, kMapAbove);
  mallopt(M_TRIM_THRESHOLD, kTrimAbove);
#endif
}

}  // namespace platform
