/*
 * Reads, counts and deletes rows of the cache table, and hands writes to a Writer. A lookup asks
 * the database's key index first, then its hot entries, and only then runs one statement on a
 * connection. A value found expired or malformed is deleted later on the blocking pool, and that
 * deletion checks the value again inside a write transaction. Deletions tell the database of a
 * removed key only after their commit, and a missing table reads as an empty cache rather than an
 * error.
 */
#include "cache/store.hpp"

#include <filesystem>
#include <system_error>

#include "cache/database.hpp"
#include "cache/encoding.hpp"
#include "cache/writer.hpp"
#include "util/clock.hpp"

namespace cache::store {

namespace {

StoreError err(StoreErrorKind kind, DbError e) { return StoreError(kind, std::move(e)); }

// SQLite gives a null pointer for a zero-length or NULL column, so both become an empty view; the
// view is valid only until the statement is stepped again or reset.
std::string_view column_bytes(sqlite3_stmt* s, int i) {
  const void* p = sqlite3_column_blob(s, i);
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(s, i));
  if (p == nullptr) return {};
  return {static_cast<const char*>(p), n};
}

// The background deletion of a value a lookup dropped. It checks the value again
// inside its transaction: one stored under the key since the lookup must survive.
void delete_if_dropped(const DbHandle& db, const std::string& key) {
  auto conn = db->connection();
  if (!conn) return;
  auto txn = WriteTxn::begin(**conn);
  if (!txn) return;
  auto get = (*conn)->statement(Sql::Get);
  if (!get) return;
  bool drop = false;
  {
    StmtUse use(*get);
    bind_text(use.get(), 1, key);
    // No row: the key is already gone and there is nothing to delete.
    if (sqlite3_step(use.get()) != SQLITE_ROW) return;
    std::string scratch;
    drop = encoding::decode_stored_view(column_bytes(use.get(), 0), util::unix_now_nanos(), scratch).drop;
  }
  if (!drop) return;
  auto del = (*conn)->statement(Sql::Delete);
  if (!del) return;
  {
    StmtUse use(*del);
    bind_text(use.get(), 1, key);
    if (sqlite3_step(use.get()) != SQLITE_DONE) return;
  }
  // The key leaves the index only once its deletion is committed.
  if (txn->commit()) db->deleted({key});
}

// Should the job not run (no thread for it), the next lookup or the sweep removes the value.
void start_background_delete(const runtime::BlockingPool& blocking, const DbHandle& db, std::string_view key) {
  // The key is copied into the job, since the caller's view need not outlive the call.
  blocking.post([db, key = std::string(key)] { delete_if_dropped(db, key); });
}

}  // namespace

util::Result<Store, StoreError> Store::open(const std::string& path, StoreOptions options) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare file name has an empty parent, so there is nothing to create.
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return util::Err{StoreError(StoreErrorKind::Mkdir, IoError{ec})};
  }
  auto db = Database::open(path, std::move(options.on_rows), options.hot_bytes);
  if (!db) return util::Err{std::move(db).error()};
  return Store(std::move(*db), std::move(options));
}

Store::Store(DbHandle db, StoreOptions options)
    : db_(std::move(db)),
      ttl_(options.ttl),
      compress_(options.compress),
      blocking_(std::move(options.blocking)),
      writer_(std::make_shared<Writer>(db_, ttl_, compress_)) {}

util::Result<std::optional<entry::Entry>, StoreError> Store::get(std::string_view key) const {
  const std::int64_t now = util::unix_now_nanos();
  // A file deleted under the store is noticed within seconds, by a check off this thread.
  if (db_->path_check_due(now)) {
    // The job holds only a weak reference, so a queued check does not keep a closed database
    // alive.
    blocking_.post([weak = std::weak_ptr<Database>(db_)] {
      if (auto db = weak.lock()) db->follow_path();
    });
  }
  // Nearly every request is a miss: it is told here, without the database.
  if (!db_->keys().may_hold(key)) return std::optional<entry::Entry>();
  if (auto held = db_->hot().find(key, now)) return std::optional<entry::Entry>(std::move(*held));
  // Read before the row and passed to keep() along with it.
  const std::uint64_t stamp = db_->hot().stamp(key);
  auto conn = db_->connection();
  if (!conn) return util::Err{err(StoreErrorKind::Transaction, std::move(conn).error())};
  auto stmt = (*conn)->statement(Sql::Get);
  if (!stmt) {
    // A table gone since the open reads as an empty cache: a miss, not an error.
    if (is_missing_table(stmt.error())) return std::optional<entry::Entry>();
    return util::Err{err(StoreErrorKind::Table, std::move(stmt).error())};
  }
  StmtUse use(*stmt);  // one statement: its own read transaction, ended by the reset
  bind_text(use.get(), 1, key);
  int rc = sqlite3_step(use.get());
  // No row although the index said the key may be held (a shared hash or a rolled-back write):
  // still a miss.
  if (rc == SQLITE_DONE) return std::optional<entry::Entry>();
  if (rc != SQLITE_ROW) {
    DbError e = (*conn)->error(rc);
    if (is_missing_table(e)) return std::optional<entry::Entry>();
    return util::Err{err(StoreErrorKind::Storage, std::move(e))};
  }

  std::string scratch;
  const std::string_view value = column_bytes(use.get(), 0);
  auto decoded = encoding::decode_stored_view(value, now, scratch);
  if (decoded.drop) {
    // The caller sees a miss at once; the row itself goes later, off this thread.
    start_background_delete(blocking_, db_, key);
    return std::optional<entry::Entry>();
  }
  auto parsed = entry::Entry::deserialize(*decoded.payload);
  if (!parsed) return util::Err{StoreError(StoreErrorKind::Corrupt, std::move(parsed).error())};
  // A value without an expiry is bare entry JSON.
  const bool has_expiry = !value.empty() && value.front() != '{';
  // Only an entry whose own key matches the lookup is kept hot; its expiry comes from the stored
  // value's header, or is 0 for bare JSON.
  if (parsed->key == key) db_->hot().keep(*parsed, has_expiry ? encoding::read_expiry(value) : 0, stamp, now);
  return std::optional<entry::Entry>(std::move(*parsed));
}

util::Status<StoreError> Store::put(entry::Entry entry) const { return writer_->write(std::move(entry)); }

bool Store::enqueue(entry::Entry entry, std::function<void()> stored) const {
  switch (writer_->enqueue({std::move(entry), std::move(stored)})) {
    // The write was not queued: it is dropped here and its stored callback never runs.
    case WriteQueue::Pushed::Full:
      return false;
    case WriteQueue::Pushed::QueuedFirst:
      // The job holds the writer, not the pool: a queued job holding the pool would keep it alive.
      // Under load the job waits a moment (on a timer, not a thread) to gather a batch.
      blocking_.post_after(writer_->start_delay(), [writer = writer_] { writer->drain(); });
      return true;
    case WriteQueue::Pushed::Queued:
      // A writer is already taking batches and will reach this entry.
      return true;
  }
  // Reached only for a value outside the enumeration.
  return true;
}

std::size_t Store::finish_writes(std::chrono::steady_clock::time_point deadline) const {
  return writer_->finish(deadline);
}

std::size_t Store::writes_pending() const { return writer_->depth(); }

std::uint64_t Store::rows() const { return db_->rows(); }

util::Result<std::uint64_t, StoreError> Store::count() const {
  auto conn = db_->connection();
  if (!conn) return util::Err{err(StoreErrorKind::Transaction, std::move(conn).error())};
  auto stmt = (*conn)->statement(Sql::Count);
  if (!stmt) {
    // A missing table holds no rows.
    if (is_missing_table(stmt.error())) return std::uint64_t{0};
    return util::Err{err(StoreErrorKind::Table, std::move(stmt).error())};
  }
  StmtUse use(*stmt);
  int rc = sqlite3_step(use.get());
  if (rc != SQLITE_ROW) {
    DbError e = (*conn)->error(rc);
    if (is_missing_table(e)) return std::uint64_t{0};
    return util::Err{err(StoreErrorKind::Table, std::move(e))};
  }
  return static_cast<std::uint64_t>(sqlite3_column_int64(use.get(), 0));
}

util::Status<StoreError> delete_key(const DbHandle& db, std::string_view key) {
  auto conn = db->connection();
  if (!conn) return util::Err{err(StoreErrorKind::Transaction, std::move(conn).error())};
  auto txn = WriteTxn::begin(**conn);
  if (!txn) return util::Err{err(StoreErrorKind::Transaction, std::move(txn).error())};
  auto stmt = (*conn)->statement(Sql::Delete);
  bool deleted = false;
  // With no table there is nothing to delete, but the transaction is still committed.
  if (!stmt) {
    if (!is_missing_table(stmt.error()))
      return util::Err{err(StoreErrorKind::Table, std::move(stmt).error())};
  } else {
    StmtUse use(*stmt);
    bind_text(use.get(), 1, key);
    int rc = sqlite3_step(use.get());
    if (rc != SQLITE_DONE) {
      DbError e = (*conn)->error(rc);
      if (!is_missing_table(e)) return util::Err{err(StoreErrorKind::Storage, std::move(e))};
    }
    // Counts as deleted only when the step finished and removed a row, so an absent key leaves the
    // index untouched.
    deleted = rc == SQLITE_DONE && sqlite3_changes64((*conn)->raw()) > 0;
  }
  if (auto st = txn->commit(); !st) return util::Err{err(StoreErrorKind::Commit, std::move(st).error())};
  // Told only after the commit, as the key index requires.
  if (deleted) db->deleted({std::string(key)});
  return util::kOk;
}

}  // namespace cache::store
