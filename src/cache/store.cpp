#include "cache/store.hpp"

#include <filesystem>
#include <system_error>

#include "cache/database.hpp"
#include "cache/encoding.hpp"
#include "util/clock.hpp"

namespace cache::store {

namespace {

StoreError err(StoreErrorKind kind, DbError e) { return StoreError(kind, std::move(e)); }

void bind_text(sqlite3_stmt* s, int i, std::string_view text) {
  sqlite3_bind_text64(s, i, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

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
  (void)txn->commit();
}

// Should the job not run (no thread for it), the next lookup or the sweep removes the value.
void start_background_delete(const runtime::BlockingPool& blocking, const DbHandle& db, std::string_view key) {
  blocking.post([db, key = std::string(key)] { delete_if_dropped(db, key); });
}

}  // namespace

util::Result<Store, StoreError> Store::open(const std::string& path, StoreOptions options) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return util::Err{StoreError(StoreErrorKind::Mkdir, IoError{ec})};
  }
  auto db = Database::open(path);
  if (!db) return util::Err{std::move(db).error()};
  return Store(std::move(*db), options);
}

util::Result<std::optional<entry::Entry>, StoreError> Store::get(std::string_view key) const {
  const std::int64_t now = util::unix_now_nanos();
  // A file deleted under the store is noticed within seconds, by a check off this thread.
  if (db_->path_check_due(now)) {
    blocking_.post([weak = std::weak_ptr<Database>(db_)] {
      if (auto db = weak.lock()) db->follow_path();
    });
  }
  auto conn = db_->connection();
  if (!conn) return util::Err{err(StoreErrorKind::Transaction, std::move(conn).error())};
  auto stmt = (*conn)->statement(Sql::Get);
  if (!stmt) {
    if (is_missing_table(stmt.error())) return std::optional<entry::Entry>();
    return util::Err{err(StoreErrorKind::Table, std::move(stmt).error())};
  }
  StmtUse use(*stmt);  // one statement: its own read transaction, ended by the reset
  bind_text(use.get(), 1, key);
  int rc = sqlite3_step(use.get());
  if (rc == SQLITE_DONE) return std::optional<entry::Entry>();
  if (rc != SQLITE_ROW) {
    DbError e = (*conn)->error(rc);
    if (is_missing_table(e)) return std::optional<entry::Entry>();
    return util::Err{err(StoreErrorKind::Storage, std::move(e))};
  }

  std::string scratch;
  auto decoded = encoding::decode_stored_view(column_bytes(use.get(), 0), now, scratch);
  if (decoded.drop) {
    start_background_delete(blocking_, db_, key);
    return std::optional<entry::Entry>();
  }
  auto parsed = entry::Entry::deserialize(*decoded.payload);
  if (!parsed) return util::Err{StoreError(StoreErrorKind::Corrupt, std::move(parsed).error())};
  return std::optional<entry::Entry>(std::move(*parsed));
}

util::Status<StoreError> Store::put(entry::Entry entry) const {
  // Everything but the insert happens before the write transaction begins.
  std::string json;
  json.reserve(128);
  entry.serialize_into(json);
  std::string value =
      encoding::encode_stored_value(encoding::expires_at_nano(ttl_), std::move(json), compress_);

  // Writes run on the pool, where one look at the path is cheap next to the write:
  // none then goes to a file deleted under the store.
  if (!db_->follow_path()) {
    return util::Err{err(StoreErrorKind::Storage, DbError{SQLITE_CANTOPEN, "the file at the cache path cannot be taken over"})};
  }
  auto conn = db_->connection();
  if (!conn) return util::Err{err(StoreErrorKind::Transaction, std::move(conn).error())};
  auto txn = WriteTxn::begin(**conn);
  if (!txn) return util::Err{err(StoreErrorKind::Transaction, std::move(txn).error())};

  // The table is created again should it have gone since the open.
  for (int attempt = 0;; ++attempt) {
    auto stmt = (*conn)->statement(Sql::Put);
    DbError failure;
    bool table_failure = false;
    if (stmt) {
      StmtUse use(*stmt);
      bind_text(use.get(), 1, entry.key);
      sqlite3_bind_blob64(use.get(), 2, value.data(), value.size(), SQLITE_STATIC);
      int rc = sqlite3_step(use.get());
      if (rc == SQLITE_DONE) break;
      failure = (*conn)->error(rc);
    } else {
      failure = std::move(stmt).error();
      table_failure = true;
    }
    if (attempt > 0 || !is_missing_table(failure)) {
      return util::Err{
          err(table_failure ? StoreErrorKind::Table : StoreErrorKind::Storage, std::move(failure))};
    }
    for (Sql s : {Sql::CreateTable, Sql::CreateExpiryIndex}) {
      if (auto st = (*conn)->exec(s); !st)
        return util::Err{err(StoreErrorKind::Table, std::move(st).error())};
    }
  }
  if (auto st = txn->commit(); !st) return util::Err{err(StoreErrorKind::Commit, std::move(st).error())};
  return util::kOk;
}

util::Result<std::uint64_t, StoreError> Store::count() const {
  auto conn = db_->connection();
  if (!conn) return util::Err{err(StoreErrorKind::Transaction, std::move(conn).error())};
  auto stmt = (*conn)->statement(Sql::Count);
  if (!stmt) {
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
  }
  if (auto st = txn->commit(); !st) return util::Err{err(StoreErrorKind::Commit, std::move(st).error())};
  return util::kOk;
}

}  // namespace cache::store
