// The eviction sweep over a large cache file, and what it costs everybody else:
// how late the main context's timers fire and how long a concurrent put waits while
// the sweep runs, each against the same measure without a sweep in the same run; and
// how long each of the sweep's write transactions holds the writer's lock.
//
//   cache_sweep_bench [--mib=N]   (default 128; the rest of the arguments is ignored)

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cache/encoding.hpp"
#include "cache/eviction.hpp"
#include "cache/store.hpp"
#include "util/clock.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::microseconds;
// The writer thread cycles over 100 keys, so it adds at most 100 rows, which the sweep's target
// allows for.
constexpr std::size_t kValueSize = 32 * 1024;
constexpr int kWriterKeys = 100;

// A connection of its own with a 600 s busy timeout. It aborts on a failed open or a failed
// statement.
struct Raw {
  sqlite3* db = nullptr;
  explicit Raw(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) std::abort();
    sqlite3_busy_timeout(db, 600'000);
  }
  ~Raw() { sqlite3_close_v2(db); }
  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "%s: %s\n", sql, sqlite3_errmsg(db));
      std::abort();
    }
  }
  // Returns -1 if the query yields no row.
  std::int64_t count() {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM sse_cache", -1, &s, nullptr);
    std::int64_t n = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
    sqlite3_finalize(s);
    return n;
  }
};

// The value stored in the table is this expiry header followed by the body.
std::string header(std::int64_t expiry) {
  const auto h = cache::encoding::expiry_header(expiry);
  return std::string(h.data(), h.size());
}

// `rows` values of 32 KiB of noise, every other one expired an hour ago (all of
// them with `all_expired`), under keys that begin with `prefix`.
void fill(const std::string& path, int rows, bool all_expired = false, const std::string& prefix = "") {
  Raw raw(path);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(raw.db, "INSERT OR REPLACE INTO sse_cache (key, value) VALUES (?1, ?2)", -1, &s,
                     nullptr);
  std::mt19937_64 rng(7);
  const std::int64_t now = util::unix_now_nanos();
  std::string body(kValueSize, '\0');
  // Commits every 1000 rows (i % 1000 == 999), so rows 0..999 form the first transaction.
  raw.exec("BEGIN");
  for (int i = 0; i < rows; ++i) {
    for (std::size_t k = 0; k < body.size(); k += 8) {
      std::uint64_t r = rng();
      std::memcpy(body.data() + k, &r, 8);
    }
    // For example, 4096 rows give 2048 expired ones, at the even indices.
    const bool expired = all_expired || i % 2 == 0;
    // Times are in nanoseconds: 3.6e12 ns is an hour in the past, and 8.64e13 ns is a day ahead.
    std::string value = header(expired ? now - 3'600'000'000'000 : now + 86'400'000'000'000) + body;
    std::string key = prefix + "cache:tenant:session:model:" + std::to_string(i);
    sqlite3_bind_text(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_blob(s, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    if (sqlite3_step(s) != SQLITE_DONE) std::abort();
    sqlite3_reset(s);
    if (i % 1000 == 999) {
      raw.exec("COMMIT");
      raw.exec("BEGIN");
    }
  }
  raw.exec("COMMIT");
  sqlite3_finalize(s);
  // The TRUNCATE checkpoint copies the log into the main file and empties it, so the printed file
  // size covers every row.
  raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

struct Stats {
  std::vector<Micros> samples;
  Micros max() const {
    return samples.empty() ? Micros{} : *std::max_element(samples.begin(), samples.end());
  }
  Micros quantile(double q) const {
    if (samples.empty()) return {};
    std::vector<Micros> s = samples;
    std::sort(s.begin(), s.end());
    // Takes the lower rank q * (n - 1). For example, 200 samples at q = 0.99 give index 197.
    return s[static_cast<std::size_t>(q * static_cast<double>(s.size() - 1))];
  }
};

// Runs the main context with a 1 ms probe timer and, on a thread of its own, a put
// every 5 ms, until `done` holds; returns (timer lateness, put latency).
std::pair<Stats, Stats> observe(boost::asio::io_context& io, const cache::store::Store& store,
                                const std::function<bool()>& done) {
  Stats late, puts;
  std::atomic<bool> stop{false};
  // Only this thread appends to puts.samples; they are read after the join.
  std::thread writer([&] {
    cache::entry::Entry e{"", std::string(kValueSize, 'w'), "model", 1};
    for (int i = 0; !stop.load(); ++i) {
      e.key = "writer:" + std::to_string(i % kWriterKeys);
      auto t0 = Clock::now();
      if (!store.put(e)) std::abort();
      puts.samples.push_back(std::chrono::duration_cast<Micros>(Clock::now() - t0));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  boost::asio::steady_timer probe(io);
  // Rearms itself from inside its own handler through the std::function captured by reference.
  std::function<void(Clock::time_point)> arm = [&](Clock::time_point due) {
    probe.expires_at(due);
    probe.async_wait([&, due](boost::system::error_code ec) {
      // A cancelled wait returns without rearming.
      if (ec) return;
      late.samples.push_back(std::chrono::duration_cast<Micros>(Clock::now() - due));
      // done is checked only after a tick, so at least one sample is taken.
      if (done()) {
        io.stop();
        return;
      }
      // The next due time is 1 ms after the previous one but never in the past. After a 50 ms
      // stall, the next tick is due now, not a burst of catch-up ticks.
      arm(std::max(Clock::now(), due + std::chrono::milliseconds(1)));
    });
  };
  arm(Clock::now() + std::chrono::milliseconds(1));
  // Needed because the previous run ended with io.stop(); without it run would return at once.
  io.restart();
  io.run();
  // The writer finishes its current put and sleep before the join returns.
  stop = true;
  writer.join();
  return {std::move(late), std::move(puts)};
}

void print(const char* what, const Stats& s) {
  std::printf("  %-34s n=%-6zu p50 %8.2f ms  p99 %8.2f ms  max %8.2f ms\n", what, s.samples.size(),
              s.quantile(0.5).count() / 1000.0, s.quantile(0.99).count() / 1000.0, s.max().count() / 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
  int mib = 128;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--mib=", 6) == 0) mib = std::atoi(argv[i] + 6);
  }
  // For example, 128 MiB gives (128 << 20) / 32768 = 4096 rows; max keeps at least 2.
  const int rows = std::max(2, static_cast<int>((static_cast<std::int64_t>(mib) << 20) / kValueSize));
  std::string tmpl = (std::filesystem::temp_directory_path() / "palvo-sweep-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::filesystem::path dir = tmpl;
  const std::string path = (dir / "cache.db").string();
  {
    // Opened before fill, which inserts into sse_cache over a raw connection.
    auto store = cache::store::Store::open(path, {util::Duration::from_secs(86400), false});
    if (!store) return 1;
    auto t0 = Clock::now();
    fill(path, rows);
    std::printf("cache of %d rows (%.0f MiB file), half expired, built in %.1f s\n", rows,
                static_cast<double>(std::filesystem::file_size(path)) / (1 << 20),
                std::chrono::duration<double>(Clock::now() - t0).count());

    boost::asio::io_context io;
    // Without a sweep, for a second.
    auto until = Clock::now() + std::chrono::seconds(1);
    auto [late0, puts0] = observe(io, *store, [&] { return Clock::now() >= until; });

    // With the worker's first sweep, one interval after its start, until the expired rows are gone.
    Raw raw(path);
    // The rows left after the sweep: the unexpired half plus up to 100 writer keys. For example,
    // 4096 rows give 2048 + 100 = 2148.
    const std::int64_t target = rows - rows / 2 + kWriterKeys;
    std::atomic<std::int64_t> remaining{raw.count()};
    std::atomic<bool> watching{true};
    // Polls the row count every 20 ms on its own connection, which bounds how finely the end of
    // the sweep is seen.
    std::thread watch([&] {
      Raw mine(path);
      while (watching.load()) {
        remaining = mine.count();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    const auto interval = std::chrono::milliseconds(300);
    auto started = Clock::now();
    // The worker's handlers run on io, so they run only inside observe's io.run().
    cache::eviction::start_eviction_worker(io, *store, util::Duration::from_millis(300));
    auto [late1, puts1] = observe(io, *store, [&] { return remaining.load() <= target; });
    // One interval is subtracted because the first sweep starts one interval after the worker
    // does.
    double sweep_s = std::chrono::duration<double>(Clock::now() - started - interval).count();
    watching = false;
    watch.join();

    std::printf("sweep of %d expired rows: done about %.2f s after it began\n", rows / 2, sweep_s);
    print("main-context timer lateness, idle", late0);
    print("main-context timer lateness, sweep", late1);
    print("put latency, idle", puts0);
    print("put latency, sweep", puts1);
    auto ratio = [](Micros a, Micros b) {
      return b.count() > 0 ? static_cast<double>(a.count()) / b.count() : 0.0;
    };
    std::printf("ratios sweep/idle: timer lateness max %.1fx, put max %.1fx, put p99 %.1fx\n",
                ratio(late1.max(), late0.max()), ratio(puts1.max(), puts0.max()),
                ratio(puts1.quantile(0.99), puts0.quantile(0.99)));

    // A sweep over as many expired rows again, alone: each call timed, and a probe
    // that tries for the writer's lock every 100 us and times how long it stays taken.
    fill(path, rows / 2, true, "again:");
    // io is not running here, so the worker's handlers cannot run and the loop below is the only
    // sweep.
    Stats batches;
    Stats held;
    std::atomic<bool> probing{true};
    std::thread probe([&] {
      Raw mine(path);
      // With no busy timeout, BEGIN IMMEDIATE fails at once while another connection holds the
      // write lock.
      sqlite3_busy_timeout(mine.db, 0);
      std::optional<Clock::time_point> taken;
      while (probing.load()) {
        auto now = Clock::now();
        if (sqlite3_exec(mine.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) {
          mine.exec("COMMIT");
          // A stretch lasts from its first failed attempt to the next successful one, so its
          // resolution is about 100 us plus the loop's own time.
          if (taken) held.samples.push_back(std::chrono::duration_cast<Micros>(now - *taken));
          taken.reset();
        } else if (!taken) {
          taken = now;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
    std::uint64_t swept = 0;
    auto sweep_start = Clock::now();
    // Calls sweep_batch with the current time until it reports no more rows, timing each call and
    // summing the deleted rows.
    for (bool more = true; more;) {
      auto b0 = Clock::now();
      auto batch = cache::eviction::sweep_batch(store->db(), util::unix_now_nanos());
      if (!batch) std::abort();
      batches.samples.push_back(std::chrono::duration_cast<Micros>(Clock::now() - b0));
      swept += batch->deleted;
      more = batch->more;
    }
    std::printf("sweep of %ju rows alone: %.2f s in %zu write transactions\n",
                static_cast<std::uintmax_t>(swept),
                std::chrono::duration<double>(Clock::now() - sweep_start).count(), batches.samples.size());
    probing = false;
    probe.join();
    print("sweep_batch call", batches);
    print("writer's lock found taken, stretch", held);
  }
  // Runs after the block, once the store and the raw connection are closed.
  std::filesystem::remove_all(dir);
  return 0;
}
