#pragma once
// The shared handle on the cache file: the advisory lock that keeps the file to this
// store, and one database connection per thread that uses it (readers then run
// alongside a writer), each with its prepared statements. Internal to the cache.
// Should the file be deleted under the store, a new one takes its place and every
// thread's connection moves over to it at its next use.

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/hot_entries.hpp"
#include "cache/key_index.hpp"
#include "cache/store_error.hpp"
#include "platform/file_lock.hpp"
#include "util/result.hpp"

namespace cache::store {

// The statements every connection keeps prepared.
enum class Sql : std::uint8_t {
  Begin,
  Commit,
  Rollback,
  CreateTable,
  CreateExpiryIndex,
  Get,
  Insert,  // a new key only
  Put,     // a new key, or a new value for a key
  Delete,
  Count,
  Keys,
  // Keys of values whose 8-byte expiry header lies strictly between ?1 and ?2 (both
  // big-endian headers), at most ?3 of them, read from the expiry index alone.
  ExpiredKeys,
  // Deletes key ?1 when its header still lies strictly between ?2 and ?3.
  DeleteExpired,
};
inline constexpr std::size_t kSqlCount = 13;

const char* sql_text(Sql which) noexcept;

// Lets the store's writers in one at a time, in the order they came: a long series of
// short write transactions (the sweep's) cannot keep another writer waiting behind it.
class WriteGate {
 public:
  void enter();
  void leave();

 private:
  std::mutex mu_;
  std::condition_variable turn_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
};

// Copy-free RAII owners of the database's C handles.
class SqliteDb {
 public:
  SqliteDb() = default;
  explicit SqliteDb(sqlite3* db) noexcept : db_(db) {}
  SqliteDb(SqliteDb&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  SqliteDb& operator=(SqliteDb&& o) noexcept;
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;
  ~SqliteDb();
  sqlite3* get() const noexcept { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

class SqliteStmt {
 public:
  SqliteStmt() = default;
  explicit SqliteStmt(sqlite3_stmt* s) noexcept : stmt_(s) {}
  SqliteStmt(SqliteStmt&& o) noexcept : stmt_(std::exchange(o.stmt_, nullptr)) {}
  SqliteStmt& operator=(SqliteStmt&& o) noexcept;
  SqliteStmt(const SqliteStmt&) = delete;
  SqliteStmt& operator=(const SqliteStmt&) = delete;
  ~SqliteStmt();
  sqlite3_stmt* get() const noexcept { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Resets a statement (ending its implicit read transaction) and clears its bindings.
class StmtUse {
 public:
  explicit StmtUse(sqlite3_stmt* s) noexcept : stmt_(s) {}
  StmtUse(const StmtUse&) = delete;
  StmtUse& operator=(const StmtUse&) = delete;
  ~StmtUse() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  sqlite3_stmt* get() const noexcept { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
};

class Connection {
 public:
  // Opens the file (creating it when `create`) with this store's settings; its write
  // transactions pass `gate`.
  static util::Result<std::unique_ptr<Connection>, DbError> open(const std::string& path, bool create,
                                                                 WriteGate& gate);

  // The prepared statement, prepared on first use.
  util::Result<sqlite3_stmt*, DbError> statement(Sql which);
  // Runs a statement that returns no rows.
  util::Status<DbError> exec(Sql which);
  // The connection's current error with the given result code.
  DbError error(int rc) const;
  sqlite3* raw() const noexcept { return db_.get(); }
  WriteGate& gate() const noexcept { return *gate_; }

  // The pages a commit left in the write-ahead log; checkpoint_if_long(), after the
  // commit, copies a long log into the file.
  void note_log_pages(int pages) noexcept { log_pages_ = pages; }
  void checkpoint_if_long();

 private:
  Connection(SqliteDb db, WriteGate& gate) noexcept : db_(std::move(db)), gate_(&gate) {}
  SqliteDb db_;
  WriteGate* gate_;
  int log_pages_ = 0;
  std::array<SqliteStmt, kSqlCount> stmts_;  // declared last: finalized before db_ closes
};

// BEGIN IMMEDIATE … COMMIT inside the connection's write gate; rolled back when
// dropped uncommitted.
class WriteTxn {
 public:
  static util::Result<WriteTxn, DbError> begin(Connection& conn);
  WriteTxn(WriteTxn&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  WriteTxn& operator=(WriteTxn&&) = delete;
  WriteTxn(const WriteTxn&) = delete;
  WriteTxn& operator=(const WriteTxn&) = delete;
  ~WriteTxn();
  util::Status<DbError> commit();

 private:
  explicit WriteTxn(Connection* c) noexcept : conn_(c) {}
  Connection* conn_;
};

// Binds a key; the text must outlive the statement's use.
inline void bind_text(sqlite3_stmt* s, int i, std::string_view text) {
  sqlite3_bind_text64(s, i, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

// True when the error says the table does not exist.
bool is_missing_table(const DbError& e) noexcept;

// Told the number of rows whenever it changes.
using RowsObserver = std::function<void(std::uint64_t rows)>;

class Database : public std::enable_shared_from_this<Database> {
 public:
  // Locks the file, opens it, makes sure it holds the table and reads its keys. A
  // file that cannot serve as the cache (not a database, damaged, another schema) is
  // renamed aside, with an ERROR line, and a new one begun; a file held by another
  // store is refused. The errors are the store's: Open, Transaction, Table, Commit.
  static util::Result<std::shared_ptr<Database>, StoreError> open(const std::string& path,
                                                                  RowsObserver on_rows = {},
                                                                  std::size_t hot_bytes = kHotEntryBytes);

  Database(std::string path, platform::FileLock lock, std::uint64_t id, const std::vector<std::uint64_t>& keys,
           RowsObserver on_rows, std::size_t hot_bytes = kHotEntryBytes);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // This thread's connection, opened on first use and again after the file changed.
  util::Result<Connection*, DbError> connection();

  // Closes a connection whose thread has ended.
  void release(Connection* conn) noexcept;

  // When the path no longer names the file this store holds (it was deleted or
  // replaced), takes the file there, or a new one, under the same lock. False when the
  // store is left on a file the path no longer names (the path could not be taken
  // over). Makes system calls: for the blocking pool.
  bool follow_path();

  // True at most once per few seconds (of `now_nanos`, the caller's wall clock):
  // the caller then has follow_path() run off its thread.
  bool path_check_due(std::int64_t now_nanos) noexcept;

  // The keys of the file. Writers add a key before the insert that commits it.
  KeyIndex& keys() noexcept { return keys_; }
  // Entries lately read; writers drop a key once its change is committed.
  HotEntries& hot() noexcept { return hot_; }

  // The rows of the table as this store has counted them since the open.
  std::uint64_t rows() const;
  // After a commit: rows inserted, or the keys of rows deleted.
  void inserted(std::uint64_t rows);
  void deleted(const std::vector<std::string>& keys);

 private:
  Connection* adopt(std::unique_ptr<Connection> conn);
  // Sets the count (under rows_mu_) and tells the observer.
  void set_rows(std::uint64_t rows);

  std::string path_;
  std::uint64_t id_;
  WriteGate gate_;
  std::mutex file_mu_;                         // guards lock_ and the change of file
  platform::FileLock lock_;                    // on the file the path names
  std::atomic<std::uint64_t> generation_{0};   // counts the files put in place
  std::atomic<std::int64_t> next_path_check_;  // wall clock, nanoseconds since the epoch
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> conns_;
  KeyIndex keys_;
  HotEntries hot_;
  mutable std::mutex rows_mu_;  // keeps the observer's values in the order of the changes
  std::uint64_t rows_ = 0;
  RowsObserver on_rows_;
};

using DbHandle = std::shared_ptr<Database>;

}  // namespace cache::store
