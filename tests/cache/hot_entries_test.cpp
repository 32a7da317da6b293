// Entries read lately are answered from memory; nothing the store itself changes may
// be answered from there afterwards.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cache/store.hpp"
#include "cache/test_support.hpp"

namespace cache::store {
namespace {

using cache::testing::TempDir;
using entry::Entry;

Store open_ok(const std::string& path) {
  auto s = Store::open(path, {util::Duration::from_secs(86400), true});
  if (!s) throw std::runtime_error(s.error().debug());
  return std::move(*s);
}

std::optional<Entry> lookup(const Store& store, std::string_view key) {
  auto got = store.get(key);
  if (!got) throw std::runtime_error(got.error().debug());
  return *got;
}

TEST(HotEntries, ChangesTheStoreMakesAreSeenByTheNextLookup) {
  const Entry first{"k", "data: first\n\n", "m", 1};
  const Entry second{"k", "data: second\n\n", "m2", 2};
  struct Case {
    const char* name;
    std::function<void(const Store&)> change;
    std::optional<Entry> after;
  };
  const Case cases[] = {
      {"replaced by a put", [&](const Store& s) { ASSERT_TRUE(s.put(second).has_value()); }, second},
      {"replaced by the writer",
       [&](const Store& s) {
         ASSERT_TRUE(s.enqueue(second));
         s.finish_writes(std::chrono::steady_clock::now() + std::chrono::seconds(10));
       },
       second},
      {"deleted", [](const Store& s) { ASSERT_TRUE(delete_key(s.db(), "k").has_value()); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Store store = open_ok(dir.file("c.db"));
    ASSERT_TRUE(store.put(first).has_value());
    for (int i = 0; i < 2; ++i) EXPECT_EQ(lookup(store, "k"), first);  // the second from memory
    c.change(store);
    EXPECT_EQ(lookup(store, "k"), c.after);
    EXPECT_EQ(lookup(store, "k"), c.after);
  }
}

// A lookup that read the file before a write committed must not leave the old value
// in memory once the write is through: each reader sees the versions in order.
TEST(HotEntries, AReaderNeverGoesBackToAnOlderValue) {
  TempDir dir;
  Store store = open_ok(dir.file("c.db"));
  ASSERT_TRUE(store.put(Entry{"k", "0", "m", 0}).has_value());
  constexpr int kVersions = 400;
  std::atomic<bool> done{false};
  std::atomic<int> regressions{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      int seen = 0;
      while (!done.load(std::memory_order_relaxed)) {
        auto got = store.get("k");
        if (!got || !got->has_value()) continue;
        const int version = std::stoi((*got)->raw_sse);
        if (version < seen) regressions.fetch_add(1);
        seen = std::max(seen, version);
      }
    });
  }
  for (int v = 1; v <= kVersions; ++v) ASSERT_TRUE(store.put(Entry{"k", std::to_string(v), "m", v}).has_value());
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(regressions.load(), 0);
  EXPECT_EQ(lookup(store, "k")->raw_sse, std::to_string(kVersions));
}

}  // namespace
}  // namespace cache::store
