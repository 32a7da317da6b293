// Pages of the cache file read per lookup and per stored stream, on a large cache of
// large entries, with lookups on 8 worker threads and writes on the 4 threads of
// the blocking pool as the proxy does them.
//
//   cache_page_reads_bench [--mib=N] [--entry-kib=K] [--streams=S] [--without-rowid]
//   (500, 1024, 10; the last makes the table as files made before row ids were)

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <random>
#include <string>

#include <sqlite3.h>

#include "cache/counting_vfs.hpp"
#include "cache/store.hpp"

namespace {

using cache::testing::page_reads;

struct Args {
  int mib = 500;
  int entry_kib = 1024;
  int streams = 10;
  bool without_rowid = false;
};

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--mib=", 6) == 0) a.mib = std::atoi(argv[i] + 6);
    if (std::strncmp(argv[i], "--entry-kib=", 12) == 0) a.entry_kib = std::atoi(argv[i] + 12);
    if (std::strncmp(argv[i], "--streams=", 10) == 0) a.streams = std::atoi(argv[i] + 10);
    if (std::strcmp(argv[i], "--without-rowid") == 0) a.without_rowid = true;
  }
  return a;
}

std::string key(int i) { return "cache:tenant:session:model:" + std::to_string(i); }

// Incompressible, so that the stored value is as large as the entry.
cache::entry::Entry entry(int i, std::size_t size) {
  std::string raw(size, '\0');
  std::mt19937_64 rng(static_cast<unsigned>(i));
  // A tail of fewer than 8 bytes would stay zero; at the default 1024 KiB the size is a multiple
  // of 8, so every byte comes from the generator. The generator is seeded by i, so the same i
  // always gives the same bytes.
  for (std::size_t at = 0; at + 8 <= size; at += 8) {
    std::uint64_t v = rng();
    std::memcpy(raw.data() + at, &v, 8);
  }
  return {key(i), std::move(raw), "model", 1'700'000'000 + i};
}

// Posts f to the pool and blocks the caller until it has run. Each measured operation therefore
// runs on a pool thread, as in the proxy, yet ends before measure reads the counters again. That
// wait is also why capturing by reference is fine here.
template <class F>
void on(boost::asio::thread_pool& pool, F f) {
  std::promise<void> done;
  boost::asio::post(pool, [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

// Differences of the counting VFS's counters over one measured call. They are summed over the
// streams and divided by the stream count in report.
struct Delta {
  std::uint64_t pages = 0;
  std::uint64_t bytes = 0;
  std::uint64_t log_pages = 0;  // of them, pages read from the write-ahead log

  Delta& operator+=(const Delta& o) {
    pages += o.pages;
    bytes += o.bytes;
    log_pages += o.log_pages;
    return *this;
  }
};

template <class F>
Delta measure(F f) {
  // The counters are read before f and subtracted after it. Because on() waits for the pool task,
  // the task's reads fall inside this window.
  const auto p0 = page_reads().pages();
  const auto b0 = page_reads().bytes();
  const auto w0 = page_reads().wal.load();
  f();
  return {page_reads().pages() - p0, page_reads().bytes() - b0, page_reads().wal.load() - w0};
}

// Each total is divided by n, the number of streams, so every line is an average per operation;
// bytes are shown in units of 1e6.
void report(const char* what, const Delta& d, double n) {
  std::printf("%-30s %8.1f pages (%.2f MB), %.1f of them from the log\n", what, d.pages / n, d.bytes / n / 1e6,
              d.log_pages / n);
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse(argc, argv);
  // Installed before this program opens any connection to the cache file.
  cache::testing::install_counting_vfs();
  std::string tmpl = (std::filesystem::temp_directory_path() / "palvo-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::filesystem::path dir = tmpl;
  const std::size_t size = static_cast<std::size_t>(args.entry_kib) * 1024;
  // For example, 500 MiB of 1024 KiB entries gives 500 * 1024 / 1024 = 500 entries. max keeps at
  // least one when an entry is larger than the whole cache.
  const int entries = std::max(1, args.mib * 1024 / args.entry_kib);

  // With --without-rowid the table is created first, through a connection of its own, so
  // Store::open finds it already there in the older layout.
  if (args.without_rowid) {
    sqlite3* raw = nullptr;
    sqlite3_open((dir / "cache.db").string().c_str(), &raw);
    sqlite3_exec(raw, "CREATE TABLE sse_cache (key TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID",
                 nullptr, nullptr, nullptr);
    sqlite3_close(raw);
  }
  // Lookups run on 8 workers. Puts and counts run on the 4-thread pool that the store is also
  // given as its blocking pool.
  boost::asio::thread_pool workers(8);
  auto blocking = std::make_shared<boost::asio::thread_pool>(4);
  {
    auto opened = cache::store::Store::open((dir / "cache.db").string(),
                                            {util::Duration::from_secs(86400), true, runtime::BlockingPool(blocking)});
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().debug().c_str());
      return 1;
    }
    cache::store::Store store = std::move(*opened);
    // Fills keys 0..entries-1; the first failed put ends the run with exit code 1.
    for (int i = 0; i < entries; ++i) {
      if (!store.put(entry(i, size))) return 1;
    }
    // Every thread has its connection before counting starts.
    for (int i = 0; i < 8; ++i) on(workers, [&] { (void)store.get(key(0)); });
    for (int i = 0; i < 4; ++i) on(*blocking, [&] { (void)store.count(); });

    Delta lookups, writes, counts, replaces, hits;
    // Stream s uses key entries+s, which is absent until its own put. The steps are a miss lookup,
    // the put that stores it, a row count, and then a hit on key s (k - entries), which is one of
    // the filled rows.
    for (int s = 0; s < args.streams; ++s) {
      const int k = entries + s;
      cache::entry::Entry e = entry(k, size);
      lookups += measure([&] { on(workers, [&] { (void)store.get(key(k)); }); });
      writes += measure([&] { on(*blocking, [&] { (void)store.put(std::move(e)); }); });
      counts += measure([&] { on(*blocking, [&] { (void)store.count(); }); });
      hits += measure([&] { on(workers, [&] { (void)store.get(key(k - entries)); }); });
    }
    // Stores entry(s) again under keys 0..streams-1, so each put overwrites an existing row with
    // the same bytes.
    for (int s = 0; s < args.streams; ++s) {
      cache::entry::Entry e = entry(s, size);
      replaces += measure([&] { on(*blocking, [&] { (void)store.put(std::move(e)); }); });
    }
    const double n = args.streams;
    std::printf("cache of %d entries of %d KiB, %d new streams then %d replaces\n", entries, args.entry_kib,
                args.streams, args.streams);
    report("miss lookup:", lookups, n);
    report("put of a new key:", writes, n);
    report("count of the rows:", counts, n);
    report("hit lookup:", hits, n);
    report("put replacing a value:", replaces, n);
  }
  // Both pools are joined only after the store's block has ended, so the Store is destroyed first.
  workers.join();
  blocking->join();
  std::filesystem::remove_all(dir);
  return 0;
}
