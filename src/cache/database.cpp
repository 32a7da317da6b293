#include "cache/database.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "logging/log.hpp"
#include "util/clock.hpp"

namespace cache::store {

namespace {

constexpr std::string_view kTarget = "palvo_proxy::cache::store";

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

// A table with row ids: its key index holds the keys alone. Files made before keep
// their table without row ids, whose key b-tree holds the whole rows: there every key
// compared on the way down reads that row's value in full (megabytes per lookup on a
// cache of large streams). The statements serve both.
constexpr std::array<const char*, kSqlCount> kSqlText = {
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "CREATE TABLE IF NOT EXISTS sse_cache (key TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL)",
    "CREATE INDEX IF NOT EXISTS sse_cache_expiry ON sse_cache " PALVO_EXPIRY_HEADER,
    "SELECT value FROM sse_cache WHERE key = ?1",
    "INSERT OR IGNORE INTO sse_cache (key, value) VALUES (?1, ?2)",
    "INSERT OR REPLACE INTO sse_cache (key, value) VALUES (?1, ?2)",
    "DELETE FROM sse_cache WHERE key = ?1",
    "SELECT count(*) FROM sse_cache",
    "SELECT key FROM sse_cache",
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

constexpr const char* kForeignDatabase = "not a cache database: it holds other tables and no table sse_cache";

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

// One integer read by `sql`.
util::Result<std::int64_t, DbError> query_int(Connection& conn, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(conn.raw(), sql, -1, &raw, nullptr);
  SqliteStmt stmt(raw);
  if (rc != SQLITE_OK) return util::Err{conn.error(rc)};
  rc = sqlite3_step(raw);
  if (rc != SQLITE_ROW) return util::Err{conn.error(rc)};
  return sqlite3_column_int64(raw, 0);
}

// Write-ahead logging, the table and its expiry index (built here once for a file
// that predates it), and every statement prepared: which also checks that an
// existing table has the columns we use.
util::Status<StoreError> prepare_file(Connection& conn) {
  // Nothing is written before the file is known for a cache (or an empty database):
  // a file set aside stays as it was found. The first read tells whether it is a
  // database at all.
  auto objects = query_int(conn, "SELECT count(*) FROM sqlite_master");
  if (!objects) return util::Err{open_error(std::move(objects).error())};
  auto tables = query_int(conn, "SELECT count(*) FROM sqlite_master WHERE name = 'sse_cache'");
  if (!tables) return util::Err{open_error(std::move(tables).error())};
  if (*tables == 0 && *objects > 0) return util::Err{open_error(DbError{SQLITE_NOTADB, kForeignDatabase})};
  if (*tables > 0) {
    // Does the table have the columns used?
    if (auto columns = query_int(conn, "SELECT count(*) FROM (SELECT key, value FROM sse_cache LIMIT 0)"); !columns)
      return util::Err{StoreError(StoreErrorKind::Table, std::move(columns).error())};
  }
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

  for (Sql s : {Sql::Get, Sql::Insert, Sql::Put, Sql::Delete, Sql::Count, Sql::Keys, Sql::ExpiredKeys,
                Sql::DeleteExpired}) {
    auto stmt = conn.statement(s);
    if (!stmt) return util::Err{StoreError(StoreErrorKind::Table, std::move(stmt).error())};
  }
  return util::kOk;
}

// The hashes of every key of the table: one pass over the key index, no value read.
util::Result<std::vector<std::uint64_t>, StoreError> read_keys(Connection& conn) {
  auto stmt = conn.statement(Sql::Keys);
  if (!stmt) return util::Err{StoreError(StoreErrorKind::Table, std::move(stmt).error())};
  StmtUse use(*stmt);
  std::vector<std::uint64_t> keys;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(use.get())) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(use.get(), 0));
    keys.push_back(KeyIndex::hash({text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(use.get(), 0))}));
  }
  if (rc != SQLITE_DONE) return util::Err{StoreError(StoreErrorKind::Table, conn.error(rc))};
  return keys;
}

// The file is there but is no cache this store can use: not a database, damaged, a
// database of another program or with another table of that name. Not a file that
// cannot be reached (rights, a full disk, a lock), which a new file would not mend.
bool cannot_serve_as_cache(const StoreError& e) noexcept {
  const auto* db = std::get_if<DbError>(&e.cause());
  if (db == nullptr) return false;
  const int primary = db->code & 0xFF;
  if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) return true;
  // The table's statements do not fit the table found.
  return e.kind() == StoreErrorKind::Table && primary == SQLITE_ERROR;
}

struct ReadFile {
  platform::FileLock lock;
  std::vector<std::uint64_t> keys;
};

struct Unread {
  StoreError error;
  std::optional<platform::FileLock> lock;  // held when the file was there to read
};

// Locks the file and reads it as the cache. Its connection is closed on return, so
// that nothing of the database still refers to the file by its name.
util::Result<ReadFile, Unread> lock_and_read(const std::string& path) {
  auto lock = platform::FileLock::acquire(path);
  if (!lock) {
    if (lock.error() == std::errc::resource_unavailable_try_again) {
      return util::Err{Unread{open_error(DbError{SQLITE_BUSY, "database file is already open in another store"}), {}}};
    }
    return util::Err{Unread{StoreError(StoreErrorKind::Open, IoError{lock.error()}), {}}};
  }
  WriteGate gate;
  auto conn = Connection::open(path, false, gate);
  if (!conn) return util::Err{Unread{open_error(std::move(conn).error()), std::move(*lock)}};
  if (auto st = prepare_file(**conn); !st) return util::Err{Unread{std::move(st).error(), std::move(*lock)}};
  auto keys = read_keys(**conn);
  if (!keys) return util::Err{Unread{std::move(keys).error(), std::move(*lock)}};
  return ReadFile{std::move(*lock), std::move(*keys)};
}

// Renames the file, and its log beside it, to a name of its own next to it; the
// shared memory, rebuilt from the log, goes. The new name, or why it could not be.
util::Result<std::string, std::error_code> set_aside(const std::string& path) {
  const std::string stem = path + ".unreadable-" + std::to_string(util::unix_now().secs);
  std::string aside = stem;
  std::error_code ec;
  for (int n = 1; std::filesystem::exists(aside, ec) || std::filesystem::exists(aside + "-wal", ec); ++n) {
    aside = stem + "-" + std::to_string(n);
  }
  std::filesystem::rename(path, aside, ec);
  if (ec) return util::Err{ec};
  std::filesystem::rename(path + "-wal", aside + "-wal", ec);
  std::filesystem::remove(path + "-shm", ec);
  return aside;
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

Database::Database(std::string path, platform::FileLock lock, std::uint64_t id,
                   const std::vector<std::uint64_t>& keys, RowsObserver on_rows, std::size_t hot_bytes)
    : path_(std::move(path)),
      id_(id),
      lock_(std::move(lock)),
      next_path_check_(util::unix_now_nanos() + kPathCheckNanos),
      hot_(hot_bytes),
      on_rows_(std::move(on_rows)) {
  keys_.assign(keys);
  set_rows(keys.size());
}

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

util::Result<std::shared_ptr<Database>, StoreError> Database::open(const std::string& path, RowsObserver on_rows,
                                                                   std::size_t hot_bytes) {
  auto read = lock_and_read(path);
  if (!read && read.error().lock && cannot_serve_as_cache(read.error().error)) {
    // The cache is disposable, the proxy is not: the file is kept for a look, out of the way.
    auto aside = set_aside(path);
    if (aside) {
      logging::error(kTarget, "cache file cannot be read as the cache; moved aside and started anew",
                     {{"path", path}, {"moved_to", *aside}, {"error", read.error().error.message()}});
      read.error().lock.reset();
      read = lock_and_read(path);
    }
  }
  if (!read) return util::Err{std::move(read.error().error)};
  return std::make_shared<Database>(path, std::move(read->lock), g_next_id.fetch_add(1), read->keys,
                                    std::move(on_rows), hot_bytes);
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
  auto keys = read_keys(**conn);
  if (!keys) return false;
  // The keys change over before the connections do: lookups meanwhile may miss rows
  // of the file being left, never rows of the one taken.
  keys_.assign(*keys);
  hot_.forget_all();
  set_rows(keys->size());
  lock_ = std::move(*lock);
  generation_.fetch_add(1, std::memory_order_release);
  // Again once the connections change over: a read of the file being left may have
  // begun before the first.
  hot_.forget_all();
  return true;
}

bool Database::path_check_due(std::int64_t now_nanos) noexcept {
  std::int64_t next = next_path_check_.load(std::memory_order_relaxed);
  // A clock set back by more than the period counts as due too.
  if (now_nanos < next && next - now_nanos <= kPathCheckNanos) return false;
  return next_path_check_.compare_exchange_strong(next, now_nanos + kPathCheckNanos,
                                                  std::memory_order_relaxed);
}

std::uint64_t Database::rows() const {
  std::lock_guard guard(rows_mu_);
  return rows_;
}

void Database::inserted(std::uint64_t rows) {
  if (rows == 0) return;
  std::lock_guard guard(rows_mu_);
  rows_ += rows;
  if (on_rows_) on_rows_(rows_);
}

void Database::deleted(const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  for (const auto& k : keys) {
    keys_.remove(k);
    hot_.forget(k);
  }
  std::lock_guard guard(rows_mu_);
  // Rows another program added behind the store's back were never counted.
  rows_ -= std::min<std::uint64_t>(rows_, keys.size());
  if (on_rows_) on_rows_(rows_);
}

void Database::set_rows(std::uint64_t rows) {
  std::lock_guard guard(rows_mu_);
  rows_ = rows;
  if (on_rows_) on_rows_(rows_);
}

}  // namespace cache::store
