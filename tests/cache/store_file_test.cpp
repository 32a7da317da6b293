// The cache file over a long run: its write-ahead log, the file going away under a
// running store, and files found at the start that cannot serve as the cache.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "cache/child_process.hpp"
#include "cache/counting_vfs.hpp"
#include "cache/numbered_entry.hpp"
#include "cache/store.hpp"
#include "cache/test_support.hpp"
#include "support/log_capture.hpp"

namespace cache::store {
namespace {

using cache::testing::held_by_another_store;
using cache::testing::numbered_entry;
using cache::testing::RawDb;
using cache::testing::TempDir;
using entry::Entry;
using namespace std::chrono_literals;

Store open_ok(const std::string& path) {
  auto s = Store::open(path, {util::Duration::from_secs(86400), false});
  if (!s) throw std::runtime_error(s.error().debug());
  return std::move(*s);
}

std::uintmax_t size_or_zero(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

// Lookups that never pause keep some reader inside the log at every moment, so
// the log can never start over from its beginning on its own: the store must still
// cut it back, again and again, however long the writes go on. How large it grows
// before a cut depends on how the threads are scheduled, so that is not measured.
TEST(StoreFileTest, WriteAheadLogStaysBoundedUnderConstantReadsAndWrites) {
  TempDir dir;
  const std::string path = dir.file("c.db");
  // Every lookup reads the file: none is answered from memory.
  auto opened = Store::open(path, {util::Duration::from_secs(86400), false, {}, {}, 0});
  ASSERT_TRUE(opened.has_value());
  Store store = std::move(*opened);
  constexpr int kKeys = 40;
  for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(store.put(numbered_entry(i)).has_value());

  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (int i = t; !stop.load(std::memory_order_relaxed); ++i)
        (void)store.get("key-" + std::to_string(i % kKeys));
    });
  }
  // 32 KiB values over a table that stays under 1 MiB; a cut comes every few dozen
  // MiB written. Never cut, the log would reach some 800 MiB by the last write.
  constexpr int kCutsWanted = 5;
  constexpr int kMaxPuts = 25'000;
  int cuts = 0;
  int puts = 0;
  std::uintmax_t last = 0;
  std::uintmax_t largest = 0;
  Entry big{"", std::string(32 * 1024, 'x'), "m", 1};
  for (; puts < kMaxPuts && cuts < kCutsWanted; ++puts) {
    big.key = "key-" + std::to_string(puts % kKeys);
    big.raw_sse[static_cast<std::size_t>(puts) % big.raw_sse.size()] = static_cast<char>('a' + puts % 26);
    ASSERT_TRUE(store.put(big).has_value());
    const std::uintmax_t size = size_or_zero(path + "-wal");
    if (size < last) ++cuts;
    last = size;
    largest = std::max(largest, size);
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(cuts, kCutsWanted) << "after " << puts << " writes the log is " << last << " bytes (largest "
                               << largest << ") for a file of " << size_or_zero(path);
}

// Large values are read when asked for, never on the way down to another key: a
// lookup reads its own row and a few pages of the key index, a put of a new key those
// few pages alone. (A table without row ids reads every value it compares keys with.)
TEST(StoreFileTest, LookupsAndPutsReadNoOtherRowsValue) {
  cache::testing::install_counting_vfs();
  TempDir dir;
  const std::string path = dir.file("c.db");
  Store store = open_ok(path);
  constexpr std::size_t kRaw = 64 * 1024;
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(store.put(Entry{"key-" + std::to_string(i), std::string(kRaw, static_cast<char>('a' + i % 26)), "m", i})
                    .has_value());
  }
  RawDb(path).exec("PRAGMA wal_checkpoint(TRUNCATE)");
  const std::uint64_t value_pages = (kRaw * 4 / 3 + 4095) / 4096;  // its Base64 text
  constexpr std::uint64_t kFewPages = 12;                          // schema, key index, table interior

  // Each on a thread of its own: a new connection, nothing of the file in its cache.
  auto reads_of = [](auto op) {
    const std::uint64_t before = cache::testing::page_reads().db.load();
    std::thread(op).join();
    return cache::testing::page_reads().db.load() - before;
  };
  const std::uint64_t hit = reads_of([&] { EXPECT_TRUE(store.get("key-17")->has_value()); });
  EXPECT_LE(hit, value_pages + kFewPages);
  const std::uint64_t put =
      reads_of([&] { EXPECT_TRUE(store.put(Entry{"key-new", std::string(kRaw, 'n'), "m", 1}).has_value()); });
  EXPECT_LE(put, kFewPages);
}

void remove_files(const std::string& path, const std::vector<std::string>& suffixes) {
  for (const auto& s : suffixes) std::filesystem::remove(path + s);
}

// Users clear the cache by deleting its file while the proxy runs.
TEST(StoreFileTest, DeletedFileIsStartedAfreshAtTheSamePath) {
  const std::vector<std::string> with_log = {"", "-wal", "-shm"};
  const std::vector<std::string> alone = {""};
  struct Case {
    const char* name;
    const std::vector<std::string>& removed;
  };
  for (const Case& c : {Case{"file, log and shared memory", with_log}, Case{"the file alone", alone}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("c.db");
    Store store = open_ok(path);
    ASSERT_TRUE(store.put(Entry{"old", "x", "m", 1}).has_value());
    ASSERT_TRUE((*store.get("old")).has_value());

    // Another thread that already has its own connection on the old file.
    std::promise<void> deleted;
    std::promise<bool> old_seen_after;
    std::thread other([&, f = deleted.get_future().share()] {
      (void)store.get("old");
      f.wait();
      auto got = store.get("new");
      old_seen_after.set_value(got.has_value() && got->has_value());
    });
    std::this_thread::sleep_for(20ms);
    remove_files(path, c.removed);
    ASSERT_FALSE(std::filesystem::exists(path));

    auto put = store.put(Entry{"new", "y", "m", 2});
    ASSERT_TRUE(put.has_value()) << put.error().debug();
    deleted.set_value();
    EXPECT_TRUE(old_seen_after.get_future().get()) << "the other thread does not see the new file";
    other.join();

    auto got = store.get("new");
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->raw_sse, "y");
    auto gone = store.get("old");
    ASSERT_TRUE(gone.has_value()) << gone.error().debug();
    EXPECT_FALSE(gone->has_value());
    EXPECT_EQ(*store.count(), 1u);
    EXPECT_TRUE(std::filesystem::exists(path));

    // The new file is held as the old one was.
    auto second = Store::open(path, {});
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind(), StoreErrorKind::Open);
    EXPECT_TRUE(held_by_another_store(path));
  }
}

// A database copied over the path is taken as it is; the log and shared memory the
// old file left at the path must not be read beside it.
TEST(StoreFileTest, FileReplacedUnderTheStoreIsTakenWithoutTheOldLog) {
  TempDir dir;
  const std::string path = dir.file("c.db");
  const std::string theirs = dir.file("theirs.db");
  {
    Store other = open_ok(theirs);
    ASSERT_TRUE(other.put(Entry{"theirs", "t", "m", 1}).has_value());
  }
  Store store = open_ok(path);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(store.put(numbered_entry(i)).has_value());
  ASSERT_TRUE(std::filesystem::exists(path + "-wal"));
  ASSERT_TRUE(store.get("key-3")->has_value());  // held in memory too, until the file goes
  std::filesystem::rename(theirs, path);

  auto put = store.put(Entry{"new", "y", "m", 2});
  ASSERT_TRUE(put.has_value()) << put.error().debug();
  for (auto [key, present] : {std::pair{"theirs", true}, std::pair{"new", true}, std::pair{"key-3", false}}) {
    auto got = store.get(key);
    ASSERT_TRUE(got.has_value()) << key << ": " << got.error().debug();
    EXPECT_EQ(got->has_value(), present) << key;
  }
  EXPECT_EQ(*store.count(), 2u);
}

// When another store took the path first, a write cannot go to the file the path
// names: it fails rather than going, unseen, to the deleted file.
TEST(StoreFileTest, WriteFailsWhenAnotherStoreTookThePath) {
  TempDir dir;
  const std::string path = dir.file("c.db");
  Store store = open_ok(path);
  ASSERT_TRUE(store.put(Entry{"old", "x", "m", 1}).has_value());
  remove_files(path, {"", "-wal", "-shm"});
  Store other = open_ok(path);

  auto put = store.put(Entry{"new", "y", "m", 2});
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().kind(), StoreErrorKind::Storage);
  auto seen = other.get("new");
  ASSERT_TRUE(seen.has_value());
  EXPECT_FALSE(seen->has_value());
}

// Without a write to fail, lookups notice the deleted file within a few seconds.
TEST(StoreFileTest, LookupsAloneNoticeTheDeletedFile) {
  TempDir dir;
  const std::string path = dir.file("c.db");
  Store store = open_ok(path);
  ASSERT_TRUE(store.put(Entry{"old", "x", "m", 1}).has_value());
  ASSERT_TRUE((*store.get("old")).has_value());
  remove_files(path, {"", "-wal", "-shm"});

  auto until = std::chrono::steady_clock::now() + 20s;
  bool noticed = false;
  while (!noticed && std::chrono::steady_clock::now() < until) {
    auto got = store.get("old");
    noticed = got.has_value() && !got->has_value() && std::filesystem::exists(path);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(noticed);
  ASSERT_TRUE(store.put(Entry{"new", "y", "m", 2}).has_value());
  EXPECT_TRUE((*store.get("new")).has_value());
  EXPECT_TRUE(held_by_another_store(path));
}

std::string contents(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A cache of a few dozen rows, written out whole (no log left beside it).
void write_cache(const std::string& path) {
  Store store = open_ok(path);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(store.put(numbered_entry(i)).has_value());
}

// Overwrites page `page` (numbered from 1, 4 KiB) with garbage.
void damage_page(const std::string& path, std::int64_t page) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp((page - 1) * 4096);
  f << std::string(4096, '\x5a');
}

std::int64_t root_page(const std::string& path, const std::string& name) {
  RawDb raw(path);
  return raw.count_rows(("SELECT rootpage FROM sqlite_master WHERE name = '" + name + "'").c_str());
}

// A plain database made at `path`, as another program would.
void plain_database(const std::string& path, std::initializer_list<const char*> sql) {
  std::ofstream(path).flush();
  RawDb raw(path);
  for (const char* statement : sql) raw.exec(statement);
}

std::vector<std::filesystem::path> set_aside_files(const TempDir& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename().string().starts_with("c.db.unreadable-")) out.push_back(e.path());
  }
  return out;
}

// The cache is disposable, the proxy is not: a file at the path that cannot serve as
// the cache is kept under another name and a new one begun.
TEST(StoreFileTest, FileThatCannotServeAsTheCacheIsSetAsideAndStartedAnew) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"garbage", [](const std::string& p) { std::ofstream(p) << std::string(4096, 'j'); }},
      {"truncated",
       [](const std::string& p) {
         write_cache(p);
         std::filesystem::resize_file(p, std::filesystem::file_size(p) / 2);
       }},
      {"damaged key index",
       [](const std::string& p) {
         write_cache(p);
         damage_page(p, root_page(p, "sqlite_autoindex_sse_cache_1"));
       }},
      {"another program's database",
       [](const std::string& p) {
         plain_database(p, {"CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)",
                            "INSERT INTO notes (body) VALUES ('keep me')"});
       }},
      {"a table of that name with other columns",
       [](const std::string& p) { plain_database(p, {"CREATE TABLE sse_cache (k TEXT, v BLOB)"}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("c.db");
    c.make(path);
    const std::string before = contents(path);

    testing_support::LogCapture logs("error");
    auto opened = Store::open(path, {util::Duration::from_secs(86400), false});
    if (!opened) {
      ADD_FAILURE() << opened.error().debug();
      continue;
    }
    EXPECT_EQ(*opened->count(), 0u);
    ASSERT_TRUE(opened->put(Entry{"k", "x", "m", 1}).has_value());
    EXPECT_TRUE((*opened->get("k")).has_value());

    auto aside = set_aside_files(dir);
    if (aside.size() != 1) {
      ADD_FAILURE() << aside.size() << " files set aside";
      continue;
    }
    EXPECT_TRUE(contents(aside[0]) == before) << "the file set aside is not the file found";
    auto lines = logs.with_message("cache file cannot be read as the cache; moved aside and started anew");
    if (lines.size() != 1) {
      ADD_FAILURE() << lines.size() << " lines";
      continue;
    }
    EXPECT_EQ(lines[0]["level"], "ERROR");
    EXPECT_EQ(lines[0]["fields"]["path"], path);
    EXPECT_EQ(lines[0]["fields"]["moved_to"], aside[0].string());
    EXPECT_NE(lines[0]["fields"]["error"], "");
  }
}

// What is no reason to set a file aside: an empty file, a file from before the table
// had row ids, a file another running store holds.
TEST(StoreFileTest, FilesThatServeOrAreHeldStayWhereTheyAre) {
  TempDir dir;
  const std::string empty = dir.file("empty.db");
  std::ofstream(empty).flush();
  ASSERT_TRUE(Store::open(empty, {}).has_value());

  const std::string older = dir.file("older.db");
  const Entry kept{"kept", "data: 1\n\n", "m", 1};
  plain_database(older, {"CREATE TABLE sse_cache (key TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID"});
  RawDb(older).put("kept", kept.serialize());
  {
    Store store = open_ok(older);
    EXPECT_EQ(*store.get("kept"), kept);
    ASSERT_TRUE(store.put(Entry{"new", "y", "m", 2}).has_value());
    EXPECT_EQ(store.rows(), 2u);
  }

  Store held = open_ok(dir.file("c.db"));
  auto second = Store::open(dir.file("c.db"), {});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), StoreErrorKind::Open);
  EXPECT_TRUE(set_aside_files(dir).empty());
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().string().find(".unreadable-"), std::string::npos) << e.path();
}

// Damage met after the start is a failed lookup of the keys it touches, as before.
TEST(StoreFileTest, ValueDamagedAfterTheStartIsAFailedLookup) {
  TempDir dir;
  const std::string path = dir.file("c.db");
  Store store = open_ok(path);
  Entry big{"big", std::string(1024 * 1024, 'b'), "m", 1};
  ASSERT_TRUE(store.put(big).has_value());
  ASSERT_TRUE(store.put(Entry{"small", "s", "m", 1}).has_value());
  RawDb(path).exec("PRAGMA wal_checkpoint(TRUNCATE)");
  // A page in the middle of the big value's overflow chain.
  const auto pages = static_cast<std::int64_t>(std::filesystem::file_size(path) / 4096);
  damage_page(path, pages / 2);
  auto got = store.get("big");
  EXPECT_TRUE(!got.has_value() || !got->has_value() || **got != big);
  EXPECT_EQ((*store.get("small"))->raw_sse, "s");
}

}  // namespace
}  // namespace cache::store
