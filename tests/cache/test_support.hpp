/*
 * Support code for the cache tests. TempDir creates a fresh, randomly named directory under the
 * system temp path and deletes it with everything in it when destroyed. RawDb opens a second
 * SQLite connection on a file there to read and write sse_cache rows, run SQL and fetch query
 * plans directly. RawDb reports its errors as non-fatal gtest failures, not exceptions, so a test
 * keeps running and the failure shows in its result. with_header builds the stored value layout,
 * and eventually lets a test wait for work done on another thread.
 */
#pragma once
// A scratch directory per test, raw access to the cache table for values that
// Store::put would never write, and a patient wait.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace cache::testing {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    // Up to 100 random names are tried; create_directory returns false when the name already
    // exists, so a clash just draws another number.
    for (int attempt = 0; attempt < 100; ++attempt) {
      path_ = std::filesystem::temp_directory_path() / ("palvo-cache-" + std::to_string(rd()));
      if (std::filesystem::create_directory(path_)) return;
    }
    throw std::runtime_error("no scratch directory");
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(std::string_view name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A plain connection of its own on the cache file.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    // The flags leave out SQLITE_OPEN_CREATE, so the file must already exist.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "raw open: " << sqlite3_errmsg(db_);
    }
    // A 10-second busy timeout lets this connection wait for a lock held by another connection
    // instead of failing with SQLITE_BUSY at once.
    sqlite3_busy_timeout(db_, 10'000);
  }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;
  ~RawDb() { sqlite3_close_v2(db_); }

  void exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) ADD_FAILURE() << sql << ": " << msg;
    sqlite3_free(msg);
  }

  void put(std::string_view key, std::string_view value) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO sse_cache (key, value) VALUES (?1, ?2)", -1, &s, nullptr);
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the views need not outlive the bind.
    sqlite3_bind_text64(s, 1, key.data(), key.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    // An empty view may have a null data pointer, and binding null would store SQL NULL rather
    // than a zero-length blob.
    sqlite3_bind_blob64(s, 2, value.empty() ? "" : value.data(), value.size(), SQLITE_TRANSIENT);
    if (sqlite3_step(s) != SQLITE_DONE) ADD_FAILURE() << "raw put: " << sqlite3_errmsg(db_);
    sqlite3_finalize(s);
  }

  std::optional<std::string> get(std::string_view key) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, "SELECT value FROM sse_cache WHERE key = ?1", -1, &s, nullptr);
    sqlite3_bind_text64(s, 1, key.data(), key.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    std::optional<std::string> out;
    if (sqlite3_step(s) == SQLITE_ROW) {
      const char* p = static_cast<const char*>(sqlite3_column_blob(s, 0));
      // A zero-length blob comes back as a null pointer, which maps to an empty string; a missing
      // row leaves the optional empty.
      out.emplace(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
    }
    sqlite3_finalize(s);
    return out;
  }

  // The lines of EXPLAIN QUERY PLAN for `sql`, one per line.
  std::string query_plan(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    std::string plan;
    if (sqlite3_prepare_v2(db_, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &s, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "explain: " << sqlite3_errmsg(db_);
      return plan;
    }
    while (sqlite3_step(s) == SQLITE_ROW) {
      // Column 3 of each EXPLAIN QUERY PLAN row holds its detail text.
      plan += reinterpret_cast<const char*>(sqlite3_column_text(s, 3));
      plan += '\n';
    }
    sqlite3_finalize(s);
    return plan;
  }

  std::int64_t count_rows(const char* sql) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, sql, -1, &s, nullptr);
    // The value -1 marks a statement that failed to prepare or returned no row, and keeps that
    // apart from a real count of 0.
    std::int64_t n = -1;
    if (s != nullptr && sqlite3_step(s) == SQLITE_ROW) n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return n;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Polls until `done` holds or a few seconds have passed.
template <class F>
bool eventually(F done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts.
  return done();
}

// An 8-byte big-endian expiry header followed by `body`.
inline std::string with_header(std::int64_t expiry, std::string_view body = {}) {
  std::string v(8, '\0');
  // The cast to unsigned makes the shifts well defined for negative expiries; byte i takes bits
  // 56-8i, so an expiry of 258 becomes 00 00 00 00 00 00 01 02.
  auto bits = static_cast<std::uint64_t>(expiry);
  for (int i = 0; i < 8; ++i) v[static_cast<std::size_t>(i)] = static_cast<char>(bits >> (56 - 8 * i));
  v.append(body);
  return v;
}

}  // namespace cache::testing
