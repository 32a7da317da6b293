#pragma once
// The periodic sweep of expired values.

#include <cstdint>
#include <functional>

#include "cache/store.hpp"
#include "util/duration.hpp"
#include "util/result.hpp"

namespace boost::asio {
class io_context;
}

namespace cache::eviction {

// Deletes, in one write transaction, every value whose expiry lies before `now`.
// Values without a header (empty, shorter than 8 bytes, starting with "{") stay.
util::Result<std::uint64_t, store::StoreError> sweep_stale(const store::DbHandle& db, std::int64_t now_nanos);

// Sweeps every `interval`, the first one interval after the start, with its timer on
// `io`. Does nothing when the store's TTL or the interval is zero.
void start_eviction_worker(boost::asio::io_context& io, store::Store store, util::Duration interval);

// The worker's ticker: calls `tick` one interval after the start and then on a
// fixed schedule; ticks that come late follow one another at once until it is met.
void run_every(boost::asio::io_context& io, util::Duration interval, std::function<void()> tick);

}  // namespace cache::eviction
