#pragma once
// The store's writer: entries are encoded (JSON, expiry, compression) before the
// write transaction and inserted several to a transaction; the row count and the key
// index follow each insert that adds a row. Internal to the cache.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cache/database.hpp"
#include "cache/entry.hpp"
#include "cache/log_throttle.hpp"
#include "cache/write_queue.hpp"
#include "util/duration.hpp"
#include "util/result.hpp"

namespace cache::store {

// An entry as stored: its key and its encoded value.
struct EncodedEntry {
  std::string key;
  std::string value;
};

// The entry's value as stored, made as the writer makes it; the entry's capture is
// released.
EncodedEntry encode_entry(entry::Entry& entry, std::int64_t expiry, bool compress);

class Writer {
 public:
  Writer(std::shared_ptr<Database> db, util::Duration ttl, bool compress);

  // Queues a write. QueuedFirst: the caller must have drain() run off its thread,
  // after start_delay().
  WriteQueue::Pushed enqueue(QueuedWrite write) { return queue_.push(std::move(write)); }

  // How long a drain about to be started waits first: a moment when the last
  // transaction ended just now, so that under load one transaction carries what
  // arrives meanwhile; nothing at rest.
  std::chrono::steady_clock::duration start_delay() const;

  // Writes batch after batch until the queue is empty. Failures are logged (at most
  // one line per few seconds) and the entries dropped.
  void drain();

  // Waits for the queue to empty until `deadline`, then drops what still waits; the
  // number dropped.
  std::size_t finish(std::chrono::steady_clock::time_point deadline) {
    return queue_.wait_idle(deadline) ? 0 : queue_.abandon();
  }
  std::size_t depth() const { return queue_.depth(); }

  // Writes one entry now, on the calling thread.
  util::Status<StoreError> write(entry::Entry entry) const;

 private:
  EncodedEntry encode(entry::Entry& entry) const;
  void write_batch(std::vector<QueuedWrite>& batch);
  void report(const StoreError& error);

  std::shared_ptr<Database> db_;
  util::Duration ttl_;
  bool compress_;
  WriteQueue queue_;
  LogThrottle failures_;
  std::atomic<std::chrono::steady_clock::rep> last_commit_{0};  // when the last batch ended
};

}  // namespace cache::store
