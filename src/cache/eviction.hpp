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

// Deletes every value whose expiry lies before `now`, batch after batch. Values
// without a header (empty, shorter than 8 bytes, starting with "{") stay. A failure
// leaves the batches before it done.
util::Result<std::uint64_t, store::StoreError> sweep_stale(const store::DbHandle& db, std::int64_t now_nanos);

struct Batch {
  std::uint64_t deleted = 0;
  bool more = false;  // the batch ended at its bound: expired values may remain
};

// One write transaction of the sweep, bounded in rows and time so that a writer
// waiting behind it is not held long; expired values go oldest first.
util::Result<Batch, store::StoreError> sweep_batch(const store::DbHandle& db, std::int64_t now_nanos);

// Sweeps every `interval`, the first one interval after the start, with its timer on
// `io` and the sweep itself on the store's blocking pool. Does nothing when the
// store's TTL or the interval is zero.
void start_eviction_worker(boost::asio::io_context& io, store::Store store, util::Duration interval);

// Work of a tick that ends elsewhere: it calls `done` (from any thread) when finished.
using Tick = std::function<void(std::function<void()> done)>;

// The worker's ticker: runs `tick` one interval after the start and then on a fixed
// schedule, the next wait beginning once a tick is done; ticks that come late follow
// one another at once until the schedule is met.
void run_every(boost::asio::io_context& io, util::Duration interval, Tick tick);

}  // namespace cache::eviction
