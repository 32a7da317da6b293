#pragma once
// The cache writes waiting for the store's writer, bounded in entries and bytes: when
// streams complete faster than they can be stored, the newest are turned away rather
// than held without end (each holds its whole capture). The writer takes them in
// batches, one transaction each.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "cache/entry.hpp"

namespace cache::store {

struct QueuedWrite {
  entry::Entry entry;
  std::function<void()> stored;  // run once the entry is committed; may be empty
};

class WriteQueue {
 public:
  struct Bounds {
    std::size_t entries;
    std::size_t bytes;  // of the entries' texts; one entry always fits
  };

  WriteQueue(Bounds queue, Bounds batch) : queue_(queue), batch_(batch) {}

  enum class Pushed { Queued, QueuedFirst, Full };
  // QueuedFirst: nobody is taking batches, the caller must start a writer.
  Pushed push(QueuedWrite write);

  // The next batch, in the order pushed; empty when none is left, after which the
  // next push is QueuedFirst again.
  std::vector<QueuedWrite> take_batch();
  // A batch taken is finished (stored or failed).
  void finished(std::size_t entries);

  // Waits until nothing is queued or being written, or `deadline` passes; true when
  // nothing is.
  bool wait_idle(std::chrono::steady_clock::time_point deadline);

  // Drops what waits (not the batch being written); the number dropped.
  std::size_t abandon();

  std::size_t depth() const;

  static std::size_t size_of(const entry::Entry& e) noexcept {
    return e.key.size() + e.raw_sse.size() + e.model.size();
  }

 private:
  const Bounds queue_;
  const Bounds batch_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::deque<QueuedWrite> waiting_;
  std::size_t waiting_bytes_ = 0;
  std::size_t writing_ = 0;  // entries taken and not finished
  bool taking_ = false;      // a writer is taking batches
};

}  // namespace cache::store
