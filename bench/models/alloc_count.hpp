#pragma once
// Counts calls of the global operator new in this program.

#include <cstdint>

namespace bench {

std::uint64_t allocation_count() noexcept;

}  // namespace bench
