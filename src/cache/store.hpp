#pragma once
// The cache database: one file, one table "sse_cache" of cache keys and stored
// values. A Store is a cheap shared handle; every copy uses the same open file,
// which is closed when the last copy goes. The file is for one store at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cache/entry.hpp"
#include "cache/hot_entries.hpp"
#include "cache/store_error.hpp"
#include "runtime/blocking.hpp"
#include "util/duration.hpp"
#include "util/result.hpp"

namespace cache::store {

class Database;
using DbHandle = std::shared_ptr<Database>;
class Writer;

struct StoreOptions {
  util::Duration ttl;     // zero: values never expire
  bool compress = false;  // compress payloads of values that carry an expiry
  // Runs the store's background work (its writer, deletions of dropped values); the
  // sweep uses it too.
  runtime::BlockingPool blocking{};
  // Told the number of rows at the open and after every change a write, a deletion
  // or the sweep commits; called from the thread that made it.
  std::function<void(std::uint64_t rows)> on_rows{};
  // What entries lately read may take in memory, decoded; 0: none are kept.
  std::size_t hot_bytes = kHotEntryBytes;
};

class Store {
 public:
  // Creates missing parent directories and the file. Errors: Mkdir, Open,
  // Transaction, Table, Commit.
  static util::Result<Store, StoreError> open(const std::string& path, StoreOptions options);

  // A miss is an empty optional. Expired and malformed values are a miss and are
  // deleted in the background; an unreadable payload is Corrupt and stays stored.
  util::Result<std::optional<entry::Entry>, StoreError> get(std::string_view key) const;

  // Stores the entry under its own key, replacing any value there, on the calling thread.
  util::Status<StoreError> put(entry::Entry entry) const;

  // Hands the entry to the store's writer on the blocking pool, which stores it as put()
  // does, with others in one transaction (under load it waits a few milliseconds for
  // them); `stored` runs there once it is committed. A failed write is logged by the
  // writer. False when the writes waiting already fill the writer's queue: the entry
  // is dropped.
  bool enqueue(entry::Entry entry, std::function<void()> stored = {}) const;

  // Waits until every entry handed to the writer so far is written (or failed), until
  // `deadline`; past it, the entries still waiting are dropped (a batch being written
  // is finished). The number dropped.
  std::size_t finish_writes(std::chrono::steady_clock::time_point deadline) const;

  // Entries handed to the writer and not yet written.
  std::size_t writes_pending() const;

  // Rows of the table, expired ones still present included.
  util::Result<std::uint64_t, StoreError> count() const;
  // The same as counted by the store: at the open, then by what it commits.
  std::uint64_t rows() const;

  const DbHandle& db() const noexcept { return db_; }
  util::Duration ttl() const noexcept { return ttl_; }
  bool compress() const noexcept { return compress_; }
  const runtime::BlockingPool& blocking() const noexcept { return blocking_; }

 private:
  Store(DbHandle db, StoreOptions options);

  DbHandle db_;
  util::Duration ttl_;
  bool compress_;
  runtime::BlockingPool blocking_;
  std::shared_ptr<Writer> writer_;
};

// Removes the key in its own write transaction; an absent key is no error.
util::Status<StoreError> delete_key(const DbHandle& db, std::string_view key);

}  // namespace cache::store
