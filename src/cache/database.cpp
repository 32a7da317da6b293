#include "cache/database.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "util/clock.hpp"

namespace cache::store {

namespace {

// Writers queue behind one another; this is long enough that a waiting writer
// practically always gets its turn.
constexpr int kBusyTimeoutMs = 60'000;

// Once a commit leaves this many pages (4 KiB each) in the write-ahead log, the log
// is copied into the file, alongside the writers. Copied in full, the log starts over
// at the next write; but while lookups keep coming some reader always holds an older
// snapshot, the copy never completes and the log grows without bound. Past the
// second mark the log is therefore copied while readers are waited for (briefly: a
// descheduled reader must not hold up the writers, queued at the gate meanwhile; a
// later commit tries again) and cut back to nothing.
constexpr int kCheckpointPages = 1000;
constexpr int kTruncatePages = 4000;
constexpr auto kCheckpointWait = std::chrono::milliseconds(25);
constexpr auto kCheckpointPoll = std::chrono::microseconds(100);

// How often lookups have the path checked for a deleted file.
constexpr std::int64_t kPathCheckNanos = 2'000'000'000;

// The expiry header of a value, NULL for values too short to hold one. The index on
// it is kept up by every insert, so the sweep finds expired values without reading
// any value; the sweep's query must spell it the same way for the index to serve.
#define PALVO_EXPIRY_HEADER \
  "(CASE WHEN length(CAST(value AS BLOB)) >= 8 THEN substr(CAST(value AS BLOB), 1, 8) END)"

constexpr std::array<const char*, kSqlCount> kSqlText = {
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "CREATE TABLE IF NOT EXISTS sse_cache (key TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID",
    "CREATE INDEX IF NOT EXISTS sse_cache_expiry ON sse_cache " PALVO_EXPIRY_HEADER,
    "SELECT value FROM sse_cache WHERE key = ?1",
    "INSERT OR REPLACE INTO sse_cache (key, value) VALUES (?1, ?2)",
    "DELETE FROM sse_cache WHERE key = ?1",
    "SELECT count(*) FROM sse_cache",
    "SELECT key FROM sse_cache WHERE " PALVO_EXPIRY_HEADER " > ?1 AND " PALVO_EXPIRY_HEADER " < ?2 LIMIT ?3",
    "DELETE FROM sse_cache WHERE key = ?1 AND " PALVO_EXPIRY_HEADER " > ?2 AND " PALVO_EXPIRY_HEADER " < ?3",
};

#undef PALVO_EXPIRY_HEADER

// The connections this thread opened, closed again when the thread ends.
struct ThreadConnections {
  struct Slot {
    std::uint64_t id;
    std::weak_ptr<Database> db;
    Connection* conn;
    std::uint64_t generation;  // of the file it was opened on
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

// Polls in short steps until the deadline (a steady-clock time point) passes.
int poll_until(void* deadline, int) {
  if (std::chrono::steady_clock::now() >= *static_cast<std::chrono::steady_clock::time_point*>(deadline))
    return 0;
  std::this_thread::sleep_for(kCheckpointPoll);
  return 1;
}

int on_wal_commit(void* conn, sqlite3*, const char*, int pages) {
  static_cast<Connection*>(conn)->note_log_pages(pages);
  return SQLITE_OK;
}

// Write-ahead logging, the table and its expiry index (built here once for a file
// that predates it), and every statement prepared: which also checks that an
// existing table has the columns we use.
util::Status<StoreError> prepare_file(Connection& conn) {
  // The first statement that reads the file tells whether it is a database at all.
  // The journal mode is kept in the file, so one connection sets it for all.
  int rc = sqlite3_exec(conn.raw(), "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return util::Err{open_error(conn.error(rc))};

  auto txn = WriteTxn::begin(conn);
  if (!txn) return util::Err{StoreError(StoreErrorKind::Transaction, std::move(txn).error())};
  for (Sql s : {Sql::CreateTable, Sql::CreateExpiryIndex}) {
    if (auto st = conn.exec(s); !st)
      return util::Err{StoreError(StoreErrorKind::Table, std::move(st).error())};
  }
  if (auto st = txn->commit(); !st)
    return util::Err{StoreError(StoreErrorKind::Commit, std::move(st).error())};

  for (Sql s : {Sql::Get, Sql::Put, Sql::Delete, Sql::Count, Sql::ExpiredKeys, Sql::DeleteExpired}) {
    auto stmt = conn.statement(s);
    if (!stmt) return util::Err{StoreError(StoreErrorKind::Table, std::move(stmt).error())};
  }
  return util::kOk;
}

}  // namespace

const char* sql_text(Sql which) noexcept { return kSqlText[static_cast<std::size_t>(which)]; }

void WriteGate::enter() {
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = next_++;
  turn_.wait(lock, [&] { return serving_ == ticket; });
}

void WriteGate::leave() {
  {
    std::lock_guard lock(mu_);
    ++serving_;
  }
  turn_.notify_all();
}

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

util::Result<std::unique_ptr<Connection>, DbError> Connection::open(const std::string& path, bool create,
                                                                    WriteGate& gate) {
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
  auto conn = std::unique_ptr<Connection>(new Connection(std::move(db), gate));
  sqlite3_wal_hook(raw, on_wal_commit, conn.get());  // in place of the automatic checkpoint
  return conn;
}

util::Result<sqlite3_stmt*, DbError> Connection::statement(Sql which) {
  auto i = static_cast<std::size_t>(which);
  if (stmts_[i].get() != nullptr) return stmts_[i].get();
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_.get(), sql_text(which), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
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

void Connection::checkpoint_if_long() {
  const int pages = std::exchange(log_pages_, 0);
  if (pages < kCheckpointPages) return;
  if (pages < kTruncatePages) {
    (void)sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return;
  }
  gate_->enter();
  auto deadline = std::chrono::steady_clock::now() + kCheckpointWait;
  sqlite3_busy_handler(db_.get(), poll_until, &deadline);
  (void)sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(db_.get(), kBusyTimeoutMs);
  gate_->leave();
}

DbError Connection::error(int rc) const { return DbError{rc, sqlite3_errmsg(db_.get())}; }

bool is_missing_table(const DbError& e) noexcept {
  return (e.code & 0xFF) == SQLITE_ERROR && std::string_view(e.message).starts_with("no such table");
}

util::Result<WriteTxn, DbError> WriteTxn::begin(Connection& conn) {
  conn.gate().enter();
  auto st = conn.exec(Sql::Begin);
  if (!st) {
    conn.gate().leave();
    return util::Err{std::move(st).error()};
  }
  return WriteTxn(&conn);
}

WriteTxn::~WriteTxn() {
  if (conn_ == nullptr) return;
  (void)conn_->exec(Sql::Rollback);
  conn_->gate().leave();
}

util::Status<DbError> WriteTxn::commit() {
  auto st = conn_->exec(Sql::Commit);
  if (!st) return st;
  Connection* conn = std::exchange(conn_, nullptr);
  conn->gate().leave();
  conn->checkpoint_if_long();
  return st;
}

Database::Database(std::string path, platform::FileLock lock, std::uint64_t id)
    : path_(std::move(path)),
      id_(id),
      lock_(std::move(lock)),
      next_path_check_(util::unix_now_nanos() + kPathCheckNanos) {}

Database::~Database() {
  std::lock_guard guard(mu_);
  conns_.clear();  // before lock_ is let go
}

util::Result<Connection*, DbError> Database::connection() {
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  auto& slots = t_connections.slots;
  auto mine = std::find_if(slots.begin(), slots.end(), [&](const auto& s) { return s.id == id_; });
  if (mine != slots.end() && mine->generation == generation) return mine->conn;
  auto conn = Connection::open(path_, false, gate_);
  if (!conn) return util::Err{std::move(conn).error()};
  Connection* raw = adopt(std::move(*conn));
  if (mine != slots.end()) {
    // Still on a file that was deleted: closing it leaves the new file alone, since
    // the database sees that the path no longer names it.
    release(std::exchange(mine->conn, raw));
    mine->generation = generation;
    return raw;
  }
  std::erase_if(slots, [](const ThreadConnections::Slot& s) { return s.db.expired(); });
  slots.push_back({id_, weak_from_this(), raw, generation});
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
  auto conn = db->connection();
  if (!conn) return util::Err{open_error(std::move(conn).error())};
  if (auto st = prepare_file(**conn); !st) return util::Err{std::move(st).error()};
  return db;
}

bool Database::follow_path() {
  std::lock_guard guard(file_mu_);
  if (lock_.is_at(path_)) return true;
  std::error_code ec;
  std::filesystem::path parent = std::filesystem::path(path_).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);  // the folder may be gone too
  // Another store may have taken the path meanwhile; then this one stays on its file.
  auto lock = platform::FileLock::acquire(path_);
  if (!lock) return false;
  // A log or shared memory at the path belongs to the file that was there (whose
  // connections keep theirs open): read beside another file they would corrupt it.
  // What a replacement brought along is lost with them, which a cache can afford.
  for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(path_ + suffix, ec);
  auto conn = Connection::open(path_, false, gate_);
  if (!conn || !prepare_file(**conn)) return false;
  lock_ = std::move(*lock);
  generation_.fetch_add(1, std::memory_order_release);
  return true;
}

bool Database::path_check_due(std::int64_t now_nanos) noexcept {
  std::int64_t next = next_path_check_.load(std::memory_order_relaxed);
  // A clock set back by more than the period counts as due too.
  if (now_nanos < next && next - now_nanos <= kPathCheckNanos) return false;
  return next_path_check_.compare_exchange_strong(next, now_nanos + kPathCheckNanos,
                                                  std::memory_order_relaxed);
}

}  // namespace cache::store
