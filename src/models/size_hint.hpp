#pragma once
// A cheap estimate of the compact JSON size of a value, so that writers can size
// their buffer once instead of doubling it (the doubling leaves up to twice the
// text in the heap, and freeing that much makes the allocator trim and regrow).

#include <cstddef>

#include "json/value.hpp"

namespace models::detail {

// Escapes are not counted; callers add some slack.
std::size_t compact_size_hint(const json::Value& v) noexcept;
std::size_t compact_size_hint(const json::Value::object_t& members) noexcept;

}  // namespace models::detail
