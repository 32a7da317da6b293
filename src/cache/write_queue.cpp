/*
 * Bounds and hands out queued writes under one mutex: push admits or refuses, take_batch moves
 * writes out in push order, and finished and abandon wake the waiters on the idle condition.
 */
#include "cache/write_queue.hpp"

namespace cache::store {

WriteQueue::Pushed WriteQueue::push(QueuedWrite write) {
  const std::size_t size = size_of(write.entry);
  std::lock_guard guard(mu_);
  const bool empty = waiting_.empty();
  // An empty queue takes any entry, however large; otherwise min keeps the room left from
  // underflowing. With a 32 MiB bound and 30 MiB waiting, a 3 MiB entry gives 3 > 2: Full.
  if (!empty && (waiting_.size() >= queue_.entries || size > queue_.bytes - std::min(queue_.bytes, waiting_bytes_))) {
    return Pushed::Full;
  }
  waiting_bytes_ += size;
  waiting_.push_back(std::move(write));
  if (taking_) return Pushed::Queued;
  taking_ = true;
  return Pushed::QueuedFirst;
}

std::vector<QueuedWrite> WriteQueue::take_batch() {
  std::vector<QueuedWrite> batch;
  std::lock_guard guard(mu_);
  std::size_t bytes = 0;
  while (!waiting_.empty() && batch.size() < batch_.entries) {
    const std::size_t size = size_of(waiting_.front().entry);
    // As with the queue, the first entry of a batch always goes in.
    if (!batch.empty() && size > batch_.bytes - std::min(batch_.bytes, bytes)) break;
    bytes += size;
    waiting_bytes_ -= size;
    batch.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
  }
  writing_ += batch.size();
  // Cleared under the lock, so a push racing the last take sees it and starts a new writer.
  if (batch.empty()) taking_ = false;
  return batch;
}

void WriteQueue::finished(std::size_t entries) {
  {
    std::lock_guard guard(mu_);
    writing_ -= entries;
  }
  idle_.notify_all();
}

bool WriteQueue::wait_idle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return idle_.wait_until(lock, deadline, [&] { return waiting_.empty() && writing_ == 0; });
}

std::size_t WriteQueue::abandon() {
  std::deque<QueuedWrite> dropped;
  {
    std::lock_guard guard(mu_);
    dropped.swap(waiting_);
    waiting_bytes_ = 0;
  }
  idle_.notify_all();
  return dropped.size();
}

std::size_t WriteQueue::depth() const {
  std::lock_guard guard(mu_);
  return waiting_.size() + writing_;
}

}  // namespace cache::store
