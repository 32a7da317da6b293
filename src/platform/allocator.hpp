#pragma once
// How the C library's allocator serves the process.

namespace platform {

// Keeps the buffers of a large request (a few hundred KiB, allocated and freed on every
// request by many threads) in the heap instead of mapping and unmapping each: the page
// faults and cross-thread TLB shoot-downs of that cost more than the memory kept. Call
// before any thread starts. Nothing to do with another allocator.
void tune_allocator() noexcept;

}  // namespace platform
