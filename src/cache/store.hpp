#pragma once
// The cache database: one file, one table "sse_cache" of cache keys and stored
// values. A Store is a cheap shared handle; every copy uses the same open file,
// which is closed when the last copy goes. The file is for one store at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cache/entry.hpp"
#include "cache/store_error.hpp"
#include "runtime/blocking.hpp"
#include "util/duration.hpp"
#include "util/result.hpp"

namespace cache::store {

class Database;
using DbHandle = std::shared_ptr<Database>;

struct StoreOptions {
  util::Duration ttl;     // zero: values never expire
  bool compress = false;  // compress payloads of values that carry an expiry
  // Runs the store's background work (deletions of dropped values); the cache writes
  // of streams and the sweep use it too.
  runtime::BlockingPool blocking{};
};

class Store {
 public:
  // Creates missing parent directories and the file. Errors: Mkdir, Open,
  // Transaction, Table, Commit.
  static util::Result<Store, StoreError> open(const std::string& path, StoreOptions options);

  // A miss is an empty optional. Expired and malformed values are a miss and are
  // deleted in the background; an unreadable payload is Corrupt and stays stored.
  util::Result<std::optional<entry::Entry>, StoreError> get(std::string_view key) const;

  // Stores the entry under its own key, replacing any value there.
  util::Status<StoreError> put(entry::Entry entry) const;

  // Rows of the table, expired ones still present included.
  util::Result<std::uint64_t, StoreError> count() const;

  const DbHandle& db() const noexcept { return db_; }
  util::Duration ttl() const noexcept { return ttl_; }
  bool compress() const noexcept { return compress_; }
  const runtime::BlockingPool& blocking() const noexcept { return blocking_; }

 private:
  Store(DbHandle db, StoreOptions options)
      : db_(std::move(db)), ttl_(options.ttl), compress_(options.compress), blocking_(std::move(options.blocking)) {}

  DbHandle db_;
  util::Duration ttl_;
  bool compress_;
  runtime::BlockingPool blocking_;
};

// Removes the key in its own write transaction; an absent key is no error.
util::Status<StoreError> delete_key(const DbHandle& db, std::string_view key);

}  // namespace cache::store
