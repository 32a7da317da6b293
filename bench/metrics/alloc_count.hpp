#pragma once
// Heap allocations made by the calling thread since it started (global operator new
// is replaced in this benchmark binary).

#include <cstdint>

namespace bench {

std::uint64_t thread_allocations() noexcept;

}  // namespace bench
