#include "cache/writer.hpp"

#include <span>

#include "cache/encoding.hpp"
#include "logging/log.hpp"

namespace cache::store {

namespace {

constexpr std::string_view kTarget = "palvo_proxy::cache::store";

// What waits for the writer: a few hundred streams, well under a second of its work
// at the rate it writes, so a repeat soon finds its stream stored.
constexpr WriteQueue::Bounds kQueueBounds{256, 32u << 20};
// One transaction: enough to spread its fixed costs, little enough to hold the
// writers' turn briefly.
constexpr WriteQueue::Bounds kBatchBounds{64, 8u << 20};

// The wait before a transaction that follows another closely: a few milliseconds of
// streams at a high rate share its fixed costs (the file locks, and the copies in the
// log of the pages they all touch).
constexpr auto kGatherDelay = std::chrono::milliseconds(4);
// How recent the last transaction must be for the next one to wait.
constexpr auto kBusyWindow = std::chrono::milliseconds(20);

constexpr auto kFailureLogPeriod = std::chrono::seconds(5);

// Inserts or replaces one value; true when the key was new to the table. A new key
// (nearly every write) takes one pass down the key index. The table is created again
// should it have gone since the open.
util::Result<bool, StoreError> insert_value(Connection& conn, std::string_view key, std::string_view value) {
  for (int attempt = 0;; ++attempt) {
    DbError failure;
    StoreErrorKind kind = StoreErrorKind::Table;
    for (Sql which : {Sql::Insert, Sql::Put}) {
      auto stmt = conn.statement(which);
      if (!stmt) {
        failure = std::move(stmt).error();
        break;
      }
      StmtUse use(*stmt);
      bind_text(use.get(), 1, key);
      sqlite3_bind_blob64(use.get(), 2, value.data(), value.size(), SQLITE_STATIC);
      const int rc = sqlite3_step(use.get());
      if (rc != SQLITE_DONE) {
        kind = StoreErrorKind::Storage;
        failure = conn.error(rc);
        break;
      }
      if (which == Sql::Put) return false;
      if (sqlite3_changes64(conn.raw()) > 0) return true;
    }
    if (attempt > 0 || !is_missing_table(failure)) return util::Err{StoreError(kind, std::move(failure))};
    for (Sql s : {Sql::CreateTable, Sql::CreateExpiryIndex}) {
      if (auto st = conn.exec(s); !st) return util::Err{StoreError(StoreErrorKind::Table, std::move(st).error())};
    }
  }
}

// Stores the entries in one write transaction, all or none.
util::Status<StoreError> write_values(Database& db, std::span<const EncodedEntry> values) {
  // Writes run on the pool, where one look at the path is cheap next to the write:
  // none then goes to a file deleted under the store.
  if (!db.follow_path()) {
    return util::Err{StoreError(StoreErrorKind::Storage,
                                DbError{SQLITE_CANTOPEN, "the file at the cache path cannot be taken over"})};
  }
  auto conn = db.connection();
  if (!conn) return util::Err{StoreError(StoreErrorKind::Transaction, std::move(conn).error())};
  auto txn = WriteTxn::begin(**conn);
  if (!txn) return util::Err{StoreError(StoreErrorKind::Transaction, std::move(txn).error())};

  // Keys new to the file go into the key index before their commit, and out again
  // should the transaction not commit.
  std::vector<std::string_view> added;
  auto undo = [&] {
    for (std::string_view k : added) db.keys().remove(k);
  };
  for (const auto& v : values) {
    auto fresh = insert_value(**conn, v.key, v.value);
    if (!fresh) {
      undo();
      return util::Err{std::move(fresh).error()};
    }
    if (*fresh) {
      db.keys().add(v.key);
      added.push_back(v.key);
    }
  }
  for (const auto& v : values) db.hot().changing(v.key);
  auto committed = txn->commit();
  for (const auto& v : values) db.hot().changed(v.key);
  if (!committed) {
    undo();
    return util::Err{StoreError(StoreErrorKind::Commit, std::move(committed).error())};
  }
  db.inserted(added.size());
  return util::kOk;
}

}  // namespace

Writer::Writer(std::shared_ptr<Database> db, util::Duration ttl, bool compress)
    : db_(std::move(db)), ttl_(ttl), compress_(compress), queue_(kQueueBounds, kBatchBounds),
      failures_(kFailureLogPeriod) {}

EncodedEntry encode_entry(entry::Entry& entry, std::int64_t expiry, bool compress) {
  // The JSON is made in a buffer the thread keeps: the stored value is a copy of it,
  // or much smaller when compressed.
  thread_local std::string json;
  json.clear();
  entry.serialize_into(json);
  std::string().swap(entry.raw_sse);  // the capture is not needed past its JSON
  EncodedEntry out{std::move(entry.key),
                   encoding::encode_stored_value(expiry, std::string_view(json), compress)};
  encoding::trim_scratch(json);
  return out;
}

EncodedEntry Writer::encode(entry::Entry& entry) const {
  return encode_entry(entry, encoding::expires_at_nano(ttl_), compress_);
}

util::Status<StoreError> Writer::write(entry::Entry entry) const {
  const EncodedEntry one = encode(entry);
  return write_values(*db_, {&one, 1});
}

std::chrono::steady_clock::duration Writer::start_delay() const {
  const auto last = std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(last_commit_.load(std::memory_order_relaxed)));
  return std::chrono::steady_clock::now() - last < kBusyWindow ? kGatherDelay
                                                               : std::chrono::steady_clock::duration::zero();
}

void Writer::drain() {
  for (auto batch = queue_.take_batch(); !batch.empty(); batch = queue_.take_batch()) {
    write_batch(batch);
    last_commit_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                       std::memory_order_relaxed);
    const std::size_t n = batch.size();
    batch.clear();  // the entries' memory goes before the queue says they are done
    queue_.finished(n);
  }
}

void Writer::write_batch(std::vector<QueuedWrite>& batch) {
  std::vector<EncodedEntry> values;
  values.reserve(batch.size());
  for (auto& w : batch) values.push_back(encode(w.entry));

  auto all = write_values(*db_, values);
  if (all) {
    for (auto& w : batch) {
      if (w.stored) w.stored();
    }
    return;
  }
  if (values.size() == 1) {
    report(all.error());
    return;
  }
  // One at a time: a value the database refuses must not take the others with it.
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto one = write_values(*db_, {&values[i], 1});
    if (!one) {
      report(one.error());
    } else if (batch[i].stored) {
      batch[i].stored();
    }
  }
}

void Writer::report(const StoreError& error) {
  auto count = failures_.admit(LogThrottle::Clock::now());
  if (!count) return;
  logging::error(kTarget, "cache put failed", {{"error", error.message()}, {"count", *count}});
}

}  // namespace cache::store
