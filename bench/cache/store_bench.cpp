// Store::get and Store::put of a 32 KiB entry from 8 threads on a table of 10,000
// entries, with a plain "SELECT value" on the same file as the baseline of get; the
// lookup of an absent key; and the writes handed to the store's writer, with the
// process's CPU time per entry.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <boost/asio/thread_pool.hpp>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>

#include "cache/store.hpp"

namespace {

// 10,000 rows of 32 KiB form the table; 8 threads run each read benchmark.
constexpr int kEntries = 10'000;
constexpr std::size_t kRawSize = 32 * 1024;
constexpr int kThreads = 8;

// One shared instance holds the temporary directory, the file path, the store and the 4-thread
// pool the store is given. It is built once by fixture() and filled with entries 0..kEntries-1.
struct Fixture {
  std::shared_ptr<boost::asio::thread_pool> pool = std::make_shared<boost::asio::thread_pool>(4);
  std::filesystem::path dir;
  std::string path;
  std::optional<cache::store::Store> store;

  // Any failure aborts, because there is no benchmark state here to report an error through.
  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "palvo-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    path = (dir / "cache.db").string();
    auto s = cache::store::Store::open(path, {util::Duration::from_secs(86400), false, runtime::BlockingPool(pool)});
    if (!s) std::abort();
    store.emplace(std::move(*s));
    for (int i = 0; i < kEntries; ++i) {
      if (!store->put(entry(i))) std::abort();
    }
  }
  // The store is reset before the pool is joined, and only then is the directory removed.
  ~Fixture() {
    store.reset();
    pool->join();
    std::filesystem::remove_all(dir);
  }

  static std::string key(int i) { return "cache:tenant:session:model:" + std::to_string(i); }
  // Uses "other" where key() uses "model", so none of these keys is ever stored.
  static std::string absent_key(int i) { return "cache:tenant:session:other:" + std::to_string(i); }
  static cache::entry::Entry entry(int i) {
    std::string raw(kRawSize, '\0');
    std::mt19937 rng(static_cast<unsigned>(i));
    // Characters 32..121 (' ' plus 0..89), drawn from a generator seeded by i, so each entry is
    // reproducible.
    for (auto& c : raw) c = static_cast<char>(' ' + rng() % 90);
    return {key(i), std::move(raw), "model", 1'700'000'000 + i};
  }
};

// A function-local static, built on the first call under the language's once-only initialization,
// and destroyed at exit.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_StoreGet(benchmark::State& state) {
  Fixture& f = fixture();
  // Each thread gets its own seed (index + 1), so threads draw different keys while every run
  // repeats the same sequence.
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()) + 1);
  for (auto _ : state) {
    auto got = f.store->get(Fixture::key(static_cast<int>(rng() % kEntries)));
    // An error result or an empty value both count as a failed hit.
    if (!got || !got->has_value()) state.SkipWithError("miss");
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_StoreGetMiss(benchmark::State& state) {
  Fixture& f = fixture();
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()) + 1);
  for (auto _ : state) {
    auto got = f.store->get(Fixture::absent_key(static_cast<int>(rng() % kEntries)));
    // The reverse case: an error or a found value both fail the miss benchmark.
    if (!got || got->has_value()) state.SkipWithError("hit");
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}

// The baseline: the same lookup on a plain connection of the thread's own.
template <bool kHit>
void BM_PlainSelect(benchmark::State& state) {
  Fixture& f = fixture();
  sqlite3* db = nullptr;
  // Each thread opens its own connection, so NOMUTEX leaves it unguarded. The 60 s busy timeout
  // waits out write locks held by concurrent puts instead of failing at once.
  sqlite3_open_v2(f.path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_busy_timeout(db, 60'000);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT value FROM sse_cache WHERE key = ?1", -1, &stmt, nullptr);
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()) + 1);
  for (auto _ : state) {
    const int i = static_cast<int>(rng() % kEntries);
    std::string k = kHit ? Fixture::key(i) : Fixture::absent_key(i);
    // SQLITE_STATIC needs k to stay alive while stepping; it lives until the end of the iteration,
    // after the reset.
    sqlite3_bind_text(stmt, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
    // A row for an absent key, or no row for a present one, skips the run.
    if ((sqlite3_step(stmt) == SQLITE_ROW) != kHit) state.SkipWithError("unexpected");
    if constexpr (kHit) {
      // The blob is copied out so that the hit path reads the whole 32 KiB value.
      std::string value(static_cast<const char*>(sqlite3_column_blob(stmt, 0)),
                        static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
      benchmark::DoNotOptimize(value);
    }
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  state.SetItemsProcessed(state.iterations());
}

// Every iteration puts entry 0's value under a random existing key, so each put replaces one of
// the 10,000 rows. The copy of base is inside the timed loop.
void BM_StorePut(benchmark::State& state) {
  Fixture& f = fixture();
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()) + 1);
  const cache::entry::Entry base = Fixture::entry(0);
  for (auto _ : state) {
    cache::entry::Entry e = base;
    e.key = Fixture::key(static_cast<int>(rng() % kEntries));
    if (!f.store->put(std::move(e))) state.SkipWithError("put failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// User plus system time of the whole process, so the store's pool and writer threads are counted
// too.
double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

cache::entry::Entry entry_of_size(std::size_t size) {
  cache::entry::Entry e = Fixture::entry(0);
  // For Arg(4096) this cuts entry 0's 32 KiB value down to 4096 bytes; a larger size would pad
  // with zero bytes.
  e.raw_sse.resize(size);
  return e;
}

// What a completed stream costs the proxy to store: a put of its own on a pool
// thread, one transaction each.
void BM_PutPerStream(benchmark::State& state) {
  Fixture& f = fixture();
  std::mt19937 rng(1);
  const cache::entry::Entry base = entry_of_size(static_cast<std::size_t>(state.range(0)));
  const double cpu0 = process_cpu_seconds();
  for (auto _ : state) {
    cache::entry::Entry e = base;
    // Keys kEntries..2*kEntries-1: new at first, then replaced whenever a key is drawn again.
    e.key = Fixture::key(kEntries + static_cast<int>(rng() % kEntries));
    if (!f.store->put(std::move(e))) state.SkipWithError("put failed");
  }
  // For example, 2 s of process CPU over 100,000 puts gives 20 us per entry.
  state.counters["cpu_us_per_entry"] = (process_cpu_seconds() - cpu0) * 1e6 / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}

// The same entries handed to the store's writer, which batches them; timed until
// the last is written. A full queue is waited out (until it is empty), not dropped.
void BM_EnqueuePerStream(benchmark::State& state) {
  Fixture& f = fixture();
  std::mt19937 rng(2);
  const cache::entry::Entry base = entry_of_size(static_cast<std::size_t>(state.range(0)));
  const auto written = [&] { f.store->finish_writes(std::chrono::steady_clock::now() + std::chrono::minutes(10)); };
  const double cpu0 = process_cpu_seconds();
  for (auto _ : state) {
    cache::entry::Entry e = base;
    e.key = Fixture::key(kEntries + static_cast<int>(rng() % kEntries));
    while (!f.store->enqueue(e)) written();
  }
  // This runs after the timed loop but before the CPU reading, so cpu_us_per_entry includes
  // writing the last batches.
  written();
  state.counters["cpu_us_per_entry"] = (process_cpu_seconds() - cpu0) * 1e6 / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}

// Name gives the template instances the plain names that main looks up. Each of these runs on 8
// threads and is measured in wall time.
BENCHMARK(BM_PlainSelect<true>)->Name("BM_PlainSelect")->Threads(kThreads)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_StoreGet)->Threads(kThreads)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PlainSelect<false>)->Name("BM_PlainSelectMiss")->Threads(kThreads)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_StoreGetMiss)->Threads(kThreads)->UseRealTime()->MinTime(2.0);
// Registers two runs, on 1 and on 8 threads, read in main as threads:1 and threads:8.
BENCHMARK(BM_StorePut)->Threads(1)->Threads(kThreads)->UseRealTime()->MinTime(2.0);
// The argument is the stored value's size in bytes.
BENCHMARK(BM_PutPerStream)->Arg(4096)->Arg(32768)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_EnqueuePerStream)->Arg(4096)->Arg(32768)->UseRealTime()->MinTime(2.0);

// Collects ops/s per benchmark so the ratio can be printed after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keeps items_per_second for each name and hands the runs on to the console output. Without
  // repetitions the single run's value stays. With repetitions, each run overwrites the previous
  // one until the median arrives, and then the median stays. Aggregates other than the median are
  // skipped.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end()) continue;
      // With repetitions the median stands for the benchmark.
      if (!r.aggregate_name.empty() && r.aggregate_name != "median") continue;
      // Builds names such as "BM_StoreGet/threads:8", the form used in main.
      std::string name = r.run_name.function_name + "/threads:" + std::to_string(r.threads);
      if (r.aggregate_name == "median" || !medians_.contains(name)) rates_[name] = it->second.value;
      if (r.aggregate_name == "median") medians_.insert(name);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Returns 0 for a name that never reported, and main then skips the ratio that needs it.
  double rate(const std::string& name) const {
    auto it = rates_.find(name);
    return it == rates_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> rates_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fixture();  // build the table before any timing starts
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Rates are in ops/s, so select / get is get's cost over select's. For example, 80,000 against
  // 40,000 prints 2.00x.
  double select = reporter.rate("BM_PlainSelect/threads:8");
  double get = reporter.rate("BM_StoreGet/threads:8");
  std::printf("8 threads: store get %.0f ops/s, plain select %.0f ops/s, put %.0f ops/s (1 thread: %.0f)\n",
              get, select, reporter.rate("BM_StorePut/threads:8"), reporter.rate("BM_StorePut/threads:1"));
  if (get > 0 && select > 0)
    std::printf("get cost / plain select cost: %.2fx (target <= 2x)\n", select / get);
  double miss = reporter.rate("BM_StoreGetMiss/threads:8");
  double select_miss = reporter.rate("BM_PlainSelectMiss/threads:8");
  if (miss > 0 && select_miss > 0)
    std::printf("8 threads: miss %.0f ops/s, plain select of an absent key %.0f ops/s (%.0fx)\n", miss, select_miss,
                miss / select_miss);

  benchmark::Shutdown();
  return 0;
}
