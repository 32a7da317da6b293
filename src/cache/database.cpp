#include "cache/database.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace cache::store {

namespace {

// Writers queue behind one another; this is long enough that a waiting writer
// practically always gets its turn.
constexpr int kBusyTimeoutMs = 60'000;

constexpr std::array<const char*, kSqlCount> kSqlText = {
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "CREATE TABLE IF NOT EXISTS sse_cache (key TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID",
    "SELECT value FROM sse_cache WHERE key = ?1",
    "INSERT OR REPLACE INTO sse_cache (key, value) VALUES (?1, ?2)",
    "DELETE FROM sse_cache WHERE key = ?1",
    "SELECT count(*) FROM sse_cache",
    "SELECT key, value FROM sse_cache",
};

// The connections this thread opened, closed again when the thread ends.
struct ThreadConnections {
  struct Slot {
    std::uint64_t id;
    std::weak_ptr<Database> db;
    Connection* conn;
  };
  std::vector<Slot> slots;

  ThreadConnections() = default;
  ThreadConnections(const ThreadConnections&) = delete;
  ThreadConnections& operator=(const ThreadConnections&) = delete;
  ~ThreadConnections() {
    for (auto& s : slots) {
      if (auto db = s.db.lock()) db->release(s.conn);
    }
  }
};

thread_local ThreadConnections t_connections;

std::atomic<std::uint64_t> g_next_id{1};

StoreError open_error(DbError e) { return StoreError(StoreErrorKind::Open, std::move(e)); }

}  // namespace

SqliteDb& SqliteDb::operator=(SqliteDb&& o) noexcept {
  if (this != &o) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

SqliteDb::~SqliteDb() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

SqliteStmt& SqliteStmt::operator=(SqliteStmt&& o) noexcept {
  if (this != &o) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(o.stmt_, nullptr);
  }
  return *this;
}

SqliteStmt::~SqliteStmt() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

util::Result<std::unique_ptr<Connection>, DbError> Connection::open(const std::string& path, bool create) {
  // By default SQLite counts its memory under one process-wide mutex, taken on every
  // allocation: with a connection per thread, that mutex is where all lookups meet.
  // Nothing here reads the count. The call is refused (and harmless) once SQLite has
  // been initialised by someone else.
  static std::once_flag configured;
  std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  if (create) flags |= SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  SqliteDb db(raw);  // closed on every path below unless handed over
  if (rc != SQLITE_OK) {
    return util::Err{DbError{rc, raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)}};
  }
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  rc = sqlite3_exec(raw, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return util::Err{DbError{rc, sqlite3_errmsg(raw)}};
  return std::unique_ptr<Connection>(new Connection(std::move(db)));
}

util::Result<sqlite3_stmt*, DbError> Connection::statement(Sql which) {
  auto i = static_cast<std::size_t>(which);
  if (stmts_[i].get() != nullptr) return stmts_[i].get();
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_.get(), kSqlText[i], -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    return util::Err{error(rc)};
  }
  stmts_[i] = SqliteStmt(s);
  return s;
}

util::Status<DbError> Connection::exec(Sql which) {
  auto s = statement(which);
  if (!s) return util::Err{std::move(s).error()};
  StmtUse use(*s);
  int rc = sqlite3_step(use.get());
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return util::Err{error(rc)};
  return util::kOk;
}

DbError Connection::error(int rc) const { return DbError{rc, sqlite3_errmsg(db_.get())}; }

bool is_missing_table(const DbError& e) noexcept {
  return (e.code & 0xFF) == SQLITE_ERROR && std::string_view(e.message).starts_with("no such table");
}

util::Result<WriteTxn, DbError> WriteTxn::begin(Connection& conn) {
  auto st = conn.exec(Sql::Begin);
  if (!st) return util::Err{std::move(st).error()};
  return WriteTxn(&conn);
}

WriteTxn::~WriteTxn() {
  if (conn_ != nullptr) (void)conn_->exec(Sql::Rollback);
}

util::Status<DbError> WriteTxn::commit() {
  auto st = conn_->exec(Sql::Commit);
  if (st) conn_ = nullptr;
  return st;
}

Database::Database(std::string path, platform::FileLock lock, std::uint64_t id)
    : path_(std::move(path)), lock_(std::move(lock)), id_(id) {}

Database::~Database() {
  std::lock_guard guard(mu_);
  conns_.clear();  // before lock_ is let go
}

util::Result<Connection*, DbError> Database::connection() {
  for (const auto& slot : t_connections.slots) {
    if (slot.id == id_) return slot.conn;
  }
  auto conn = Connection::open(path_, false);
  if (!conn) return util::Err{std::move(conn).error()};
  Connection* raw = adopt(std::move(*conn));
  auto& slots = t_connections.slots;
  std::erase_if(slots, [](const ThreadConnections::Slot& s) { return s.db.expired(); });
  slots.push_back({id_, weak_from_this(), raw});
  return raw;
}

Connection* Database::adopt(std::unique_ptr<Connection> conn) {
  std::lock_guard guard(mu_);
  conns_.push_back(std::move(conn));
  return conns_.back().get();
}

void Database::release(Connection* conn) noexcept {
  std::lock_guard guard(mu_);
  std::erase_if(conns_, [conn](const std::unique_ptr<Connection>& c) { return c.get() == conn; });
}

util::Result<std::shared_ptr<Database>, StoreError> Database::open(const std::string& path) {
  auto lock = platform::FileLock::acquire(path);
  if (!lock) {
    if (lock.error() == std::errc::resource_unavailable_try_again) {
      return util::Err{open_error(DbError{SQLITE_BUSY, "database file is already open in another store"})};
    }
    return util::Err{StoreError(StoreErrorKind::Open, IoError{lock.error()})};
  }
  auto db = std::make_shared<Database>(path, std::move(*lock), g_next_id.fetch_add(1));
  auto conn_r = db->connection();
  if (!conn_r) return util::Err{open_error(std::move(conn_r).error())};
  Connection& conn = **conn_r;

  // The first statement that reads the file tells whether it is a database at all.
  // The journal mode is kept in the file, so one connection sets it for all.
  int rc = sqlite3_exec(conn.raw(), "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return util::Err{open_error(conn.error(rc))};

  auto txn = WriteTxn::begin(conn);
  if (!txn) return util::Err{StoreError(StoreErrorKind::Transaction, std::move(txn).error())};
  if (auto st = conn.exec(Sql::CreateTable); !st) {
    return util::Err{StoreError(StoreErrorKind::Table, std::move(st).error())};
  }
  if (auto st = txn->commit(); !st)
    return util::Err{StoreError(StoreErrorKind::Commit, std::move(st).error())};

  // Preparing now also checks that an existing table has the columns we use.
  for (Sql s : {Sql::Get, Sql::Put, Sql::Delete, Sql::Count, Sql::Scan}) {
    auto stmt = conn.statement(s);
    if (!stmt) return util::Err{StoreError(StoreErrorKind::Table, std::move(stmt).error())};
  }
  return db;
}

}  // namespace cache::store
