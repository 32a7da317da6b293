/*
 * Replaces global operator new so each allocation bumps a thread_local counter that
 * thread_allocations reads; both delete forms forward to free.
 */
#include "metrics/alloc_count.hpp"

#include <cstdlib>
#include <new>

namespace {

thread_local std::uint64_t t_allocations = 0;

}  // namespace

namespace bench {

std::uint64_t thread_allocations() noexcept { return t_allocations; }

}  // namespace bench

void* operator new(std::size_t n) {
  ++t_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
