/*
 * Tests of Store on a single cache file: opening and creating it, putting, replacing and looking
 * up entries, the byte layout of stored values, rows that are dropped or reported corrupt, holding
 * one file for one store at a time, many threads at once, and a writer killed mid-write. Most
 * tests open through open_ok and, where a file must hold rows Store::put would never write,
 * file_holding writes them raw through RawDb. Child processes run store_child's "hold" and "write"
 * modes, and their exit codes and printed numbers carry the results back.
 */
#include "cache/store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "cache/child_process.hpp"
#include "cache/encoding.hpp"
#include "cache/numbered_entry.hpp"
#include "cache/test_support.hpp"
#include "util/clock.hpp"

namespace cache::store {
namespace {

using cache::testing::eventually;
using cache::testing::numbered_entry;
using cache::testing::RawDb;
using cache::testing::run_child;
using cache::testing::TempDir;
using cache::testing::wait_status;
using cache::testing::with_header;
using entry::Entry;
using namespace std::chrono_literals;

// A one-day TTL with the second field false, which the layout cases below show turns compression
// off.
const StoreOptions kDay{util::Duration::from_secs(86400), false};

// Throws with the error's debug text, so a failed open ends the test with its reason.
Store open_ok(const std::string& path, StoreOptions options = kDay) {
  auto s = Store::open(path, options);
  if (!s) throw std::runtime_error(s.error().debug());
  return std::move(*s);
}

TEST(StoreTest, FreshFileHasTheEmptyTable) {
  TempDir dir;
  Store store = open_ok(dir.file("c.db"));
  auto n = store.count();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
  RawDb raw(dir.file("c.db"));
  // Exactly one schema object named sse_cache, the table the store creates on a fresh file.
  EXPECT_EQ(raw.count_rows("SELECT count(*) FROM sqlite_master WHERE name = 'sse_cache'"), 1);
}

TEST(StoreTest, PutGetReplaceCount) {
  TempDir dir;
  Store store = open_ok(dir.file("c.db"), {util::Duration::from_secs(86400), true});
  Entry first{"k1", "data: 1\n\n", "m", 10};
  ASSERT_TRUE(store.put(first).has_value());
  ASSERT_TRUE(store.put(Entry{"k2", "data: 2\n\n", "m", 11}).has_value());

  auto got = store.get("k1");
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_EQ(*got, first);
  EXPECT_EQ(*store.count(), 2u);

  Entry second{"k1", "data: replaced\n\n", "m2", 12};
  ASSERT_TRUE(store.put(second).has_value());
  EXPECT_EQ(*store.get("k1"), second);
  // Putting the same key again replaces the row, so the count stays at two.
  EXPECT_EQ(*store.count(), 2u);

  auto miss = store.get("absent");
  // A miss is a successful lookup holding an empty optional, not an error.
  ASSERT_TRUE(miss.has_value());
  EXPECT_FALSE(miss->has_value());
}

TEST(StoreTest, StoredValueLayout) {
  struct Case {
    const char* name;
    StoreOptions options;
    std::size_t header;
    bool framed;
  };
  // A zero TTL writes bare JSON and skips compression even when it is asked for; any TTL puts an
  // 8-byte header before the body.
  const Case cases[] = {
      {"no TTL: bare JSON, never compressed", {util::Duration{}, true}, 0, false},
      {"TTL, no compression", {util::Duration::from_secs(86400), false}, 8, false},
      {"TTL and compression", {util::Duration::from_secs(86400), true}, 8, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Entry e{"k", std::string(5000, 'a'), "m", 1};
    {
      Store store = open_ok(dir.file("c.db"), c.options);
      ASSERT_TRUE(store.put(e).has_value());
    }
    RawDb raw(dir.file("c.db"));
    auto value = raw.get("k");
    ASSERT_TRUE(value.has_value());
    // Skips the header; with a header of 0 the body is the whole stored value.
    std::string_view body = std::string_view(*value).substr(c.header);
    if (c.framed) {
      // 5000 repeated characters are stored compressed, and only the frame's leading bytes are
      // checked.
      EXPECT_TRUE(body.starts_with("\x28\xB5\x2F\xFD"));
    } else {
      EXPECT_EQ(body, e.serialize());
    }
    if (c.header == 8) {
      std::int64_t expiry = encoding::read_expiry(*value);
      // The expiry is in nanoseconds: a TTL of 86400 s puts it near now + 86'400'000'000'000, and
      // the bound of 86'000 s leaves 400 s of slack for a slow run.
      EXPECT_GT(expiry, util::unix_now_nanos() + 86'000'000'000'000);
    }
  }
}

TEST(StoreTest, ValueWithoutExpiryOutlivesARestartWithTtl) {
  TempDir dir;
  Entry e{"k", "x", "m", 1};
  { ASSERT_TRUE(open_ok(dir.file("c.db"), {util::Duration{}, false}).put(e).has_value()); }
  // A value written with no TTL has no expiry header, so a TTL of 1 ns given at the next open must
  // not expire it.
  Store store = open_ok(dir.file("c.db"), {util::Duration::from_nanos(1), true});
  EXPECT_EQ(*store.get("k"), e);
}

TEST(StoreTest, LongestTtlStillReadsBack) {
  TempDir dir;
  // The largest Duration; now plus this overflows signed nanoseconds, and the value must still
  // read back rather than count as expired.
  Store store = open_ok(dir.file("c.db"), {util::Duration{UINT64_MAX, 0}, false});
  Entry e{"k", "x", "m", 1};
  ASSERT_TRUE(store.put(e).has_value());
  auto got = store.get("k");
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_EQ(*got, e);
}

// A file that already holds `values`, which Store::put would never write: a store
// knows the keys of its file from the open on.
template <class Values>
std::string file_holding(const TempDir& dir, const Values& values) {
  const std::string path = dir.file("c.db");
  { open_ok(path); }
  RawDb raw(path);
  // Raw rows bypass Store's encoding, so any bytes can be planted.
  for (const auto& [key, value] : values) raw.put(key, value);
  return path;
}

TEST(StoreTest, DroppedValuesAreMissesAndDeletedInTheBackground) {
  TempDir dir;
  const std::int64_t past = util::unix_now_nanos() - 1'000'000'000;
  // One row expired a second ago, and three with 0, 3 and 7 bytes, fewer than the 8-byte header.
  // Each must be a miss, not an error.
  const std::pair<std::string, std::string> values[] = {
      {"expired", with_header(past, Entry{"expired", "x", "m", 1}.serialize())},
      {"empty", ""},
      {"short", "\x01\x02\x03"},
      {"seven", "1234567"},
  };
  Store store = open_ok(file_holding(dir, values));
  for (const auto& [key, value] : values) {
    SCOPED_TRACE(key);
    auto got = store.get(key);
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    EXPECT_FALSE(got->has_value());
  }
  // Polls until the background deletions those misses started have emptied the table.
  EXPECT_TRUE(eventually([&] { return *store.count() == 0; }));
}

// A value stored under the key after the lookup saw it expired survives the
// background deletion that lookup started.
TEST(StoreTest, BackgroundDeletionSparesAValueStoredMeanwhile) {
  TempDir dir;
  const std::pair<std::string, std::string> expired[] = {
      {"k", with_header(util::unix_now_nanos() - 1'000'000'000, Entry{"k", "old", "m", 1}.serialize())}};
  Store store = open_ok(file_holding(dir, expired));
  RawDb raw(dir.file("c.db"));
  Entry fresh{"k", "fresh", "m", 2};

  // The writer's lock keeps the deletion waiting until the fresh value is committed.
  raw.exec("BEGIN IMMEDIATE");
  // Inside the open transaction raw's fresh row, expiring in an hour, is not yet visible to the
  // store.
  raw.put("k", with_header(util::unix_now_nanos() + 3'600'000'000'000, fresh.serialize()));
  // Still sees the committed expired row, so this is a miss that starts a deletion, which waits on
  // raw's write lock.
  auto got = store.get("k");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  std::this_thread::sleep_for(50ms);
  raw.exec("COMMIT");

  // Gives the deletion time to run after the commit; the fresh row must outlive it.
  std::this_thread::sleep_for(300ms);
  auto after = store.get("k");
  ASSERT_TRUE(after.has_value()) << after.error().debug();
  ASSERT_TRUE(after->has_value());
  EXPECT_EQ(**after, fresh);
}

TEST(StoreTest, UnreadablePayloadIsCorruptAndKept) {
  TempDir dir;
  const std::int64_t future = util::unix_now_nanos() + 3'600'000'000'000;
  // A value in JSON form that does not parse, a header with no body, and a header followed by a
  // frame's leading bytes and garbage.
  const std::pair<std::string, std::string> values[] = {
      {"brace", "{not json"},
      {"eight", with_header(future)},
      {"bad frame", with_header(future, "\x28\xB5\x2F\xFDgarbage")},
  };
  Store store = open_ok(file_holding(dir, values));
  // A second round shows the rows were kept after the first, and the count of three confirms it.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [key, value] : values) {
      SCOPED_TRACE(key);
      auto got = store.get(key);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), StoreErrorKind::Corrupt);
      EXPECT_TRUE(got.error().message().starts_with("cache: corrupt entry: ")) << got.error().message();
      EXPECT_TRUE(got.error().debug().starts_with("Corrupt(Error(")) << got.error().debug();
    }
    std::this_thread::sleep_for(50ms);  // a wrongful background deletion would have run by now
  }
  EXPECT_EQ(*store.count(), 3u);
}

TEST(StoreTest, EntryIsReturnedAsStoredUnderAnotherKey) {
  TempDir dir;
  Entry e{"other-key", "x", "m", 1};
  const std::pair<std::string, std::string> values[] = {{"row-key", e.serialize()}};
  Store store = open_ok(file_holding(dir, values));
  // The key inside the entry is not compared with the row's key, so the entry comes back as
  // stored.
  EXPECT_EQ(*store.get("row-key"), e);
}

TEST(StoreTest, CreatesMissingDirectories) {
  TempDir dir;
  Store store = open_ok(dir.file("dir/sub/cache.db"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "dir" / "sub"));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "dir" / "sub" / "cache.db"));
}

// Files that are not a cache are set aside instead (store_file_test).
TEST(StoreTest, OpenFailures) {
  TempDir dir;
  std::ofstream(dir.file("plain")) << "not a directory";
  std::filesystem::create_directory(dir.file("a-dir"));
  struct Case {
    const char* name;
    std::string path;
    StoreErrorKind kind;
    std::string message;
    std::string debug;
  };
  // Errno 20 and 21 are ENOTDIR and EISDIR on Linux; the debug text is matched by prefix only.
  const Case cases[] = {
      {"directory cannot be made", dir.file("plain/sub/c.db"), StoreErrorKind::Mkdir,
       "cache: mkdir: ", "Mkdir(Os { code: 20, kind: NotADirectory"},
      {"a directory", dir.file("a-dir"), StoreErrorKind::Open, "cache: open db: ", "Open(Os { code: 21"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Store::open(c.path, kDay);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind(), c.kind);
    EXPECT_TRUE(s.error().message().starts_with(c.message)) << s.error().message();
    EXPECT_TRUE(s.error().debug().starts_with(c.debug)) << s.error().debug();
    EXPECT_TRUE(std::holds_alternative<IoError>(s.error().cause()) ||
                std::holds_alternative<DbError>(s.error().cause()));
  }
  // A directory found at the path is left in place, not set aside.
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("a-dir")));
}

TEST(StoreTest, FileIsForOneStoreAtATime) {
  TempDir dir;
  const std::string path = dir.file("c.db");
  {
    Store first = open_ok(path);
    // The copy keeps the file open, so the hold ends only when both go out of scope.
    Store copy = first;  // copies share the one open file

    auto second = Store::open(path, kDay);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind(), StoreErrorKind::Open);
    EXPECT_EQ(second.error().message(), "cache: open db: database file is already open in another store");
    // The same file under another name is refused too.
    auto alias = Store::open(dir.path().string() + "/./c.db", kDay);
    // Another spelling of the same path is refused as well.
    EXPECT_FALSE(alias.has_value());

    // Exit 0 means the child's open failed with Open, so the hold reaches across processes.
    int status = wait_status(run_child({"hold", path}));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "another process opened the held file";

    // The refused attempts left the first store working.
    ASSERT_TRUE(copy.put(Entry{"k", "x", "m", 1}).has_value());
    EXPECT_TRUE(first.get("k")->has_value());
  }
  // Released with the last copy.
  EXPECT_TRUE(Store::open(path, kDay).has_value());
  int status = wait_status(run_child({"hold", path}));
  ASSERT_TRUE(WIFEXITED(status));
  // Exit 1: with the last copy gone, the child opens the file.
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(StoreTest, ReadersAndWritersOnManyThreads) {
  TempDir dir;
  Store store = open_ok(dir.file("c.db"), {util::Duration::from_secs(60), true});
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(store.put(numbered_entry(i)).has_value());
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 40; ++round) {
        // Threads 0 and 3 write and the other four read; (t*7 + round) % 20 walks every thread
        // through all twenty keys.
        int i = (t * 7 + round) % 20;
        if (t % 3 == 0) {
          if (!store.put(numbered_entry(i))) ++bad;
          continue;
        }
        auto got = store.get("key-" + std::to_string(i));
        // numbered_entry is the same for the same number, so a rewrite equals the original and any
        // torn or stale read counts as bad.
        if (!got || !got->has_value() || **got != numbered_entry(i)) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  // Writes only replace existing keys, so twenty rows remain.
  EXPECT_EQ(*store.count(), 20u);
}

// A writer killed mid-stream leaves a file that opens, counts and reads back whole.
TEST(StoreTest, SurvivesAWriterKilledMidWrite) {
  TempDir dir;
  const std::string path = dir.file("c.db");
  int out = -1;
  // The writer prints each number only after its put has returned.
  pid_t pid = run_child({"write", path}, &out);
  FILE* lines = ::fdopen(out, "r");
  ASSERT_NE(lines, nullptr);
  int acked = -1;
  int n = 0;
  while (acked < 150 && std::fscanf(lines, "%d", &n) == 1) acked = n;
  ::kill(pid, SIGKILL);
  int status = wait_status(pid);
  std::fclose(lines);
  // The writer would go on to a million entries, so ending before the kill means it failed with
  // exit 3 or 4.
  ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended on its own before the kill, status " << status;
  ASSERT_GE(acked, 150);

  Store store = open_ok(path);
  auto count = store.count();
  ASSERT_TRUE(count.has_value()) << count.error().debug();
  // Keys 0 through acked were acknowledged; more may have been stored after the last line that was
  // read.
  EXPECT_GE(*count, static_cast<std::uint64_t>(acked + 1));
  // The five keys past acked may or may not be there, but any present must be whole.
  for (int i = 0; i <= acked + 5; ++i) {
    SCOPED_TRACE(i);
    auto got = store.get("key-" + std::to_string(i));
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    if (i <= acked) {
      ASSERT_TRUE(got->has_value());
    }
    if (got->has_value()) {
      EXPECT_EQ(**got, numbered_entry(i));
    }
  }
}

TEST(StoreTest, DeleteKey) {
  TempDir dir;
  Store store = open_ok(dir.file("c.db"));
  ASSERT_TRUE(store.put(Entry{"k", "x", "m", 1}).has_value());
  EXPECT_TRUE(delete_key(store.db(), "k").has_value());
  // Deleting an absent key succeeds.
  EXPECT_TRUE(delete_key(store.db(), "k").has_value());  // absent: no error
  EXPECT_EQ(*store.count(), 0u);
}

TEST(StoreTest, MissingTableIsAMissAndComesBackOnPut) {
  TempDir dir;
  Store store = open_ok(dir.file("c.db"));
  ASSERT_TRUE(store.put(Entry{"k", "x", "m", 1}).has_value());
  // Drops the table under the running store: lookups and the count see it empty, and the next put
  // makes it again.
  RawDb(dir.file("c.db")).exec("DROP TABLE sse_cache");
  auto got = store.get("k");
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(*store.count(), 0u);
  EXPECT_TRUE(delete_key(store.db(), "k").has_value());
  ASSERT_TRUE(store.put(Entry{"k", "y", "m", 2}).has_value());
  EXPECT_EQ((*store.get("k"))->raw_sse, "y");
}

}  // namespace
}  // namespace cache::store
