// The cache file over a long run: its write-ahead log, and the file going away
// under a running store.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "cache/child_process.hpp"
#include "cache/numbered_entry.hpp"
#include "cache/store.hpp"
#include "cache/test_support.hpp"

namespace cache::store {
namespace {

using cache::testing::held_by_another_store;
using cache::testing::numbered_entry;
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
  Store store = open_ok(path);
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

}  // namespace
}  // namespace cache::store
