// The CPU cost of storing completed streams: chat streams of 50 frames (~8 KB) or of
// ~60 KB handed to the store's writer from several threads at a steady rate, as a
// proxy under load of all misses does; compression on, as by default. Prints the
// process's CPU time per stored entry less the producers' own (their pacing, the
// handing over), the entries per write transaction and the stored value's size.
//
//   cache_write_bench [small|large] [entries per second] [seconds] [threads]
//   cache_write_bench encode [small|large] [passes]   the encoding alone (JSON, compression),
//                                                    one thread

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cache/encoding.hpp"
#include "cache/store.hpp"
#include "cache/writer.hpp"

namespace {

double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

constexpr const char* kWords[] = {"the",    "of",    "file",   "function", "returns", "value",
                                  "when",   "error", "buffer", "request",  "stream",  "cache",
                                  "key",    "test",  "build",  "module",   "line",    "path",
                                  "config", "parse", "write",  "read",     "check",   "handler"};

// An OpenAI-style chat stream of about `bytes`, its words drawn by `seed`.
std::string chat_stream(std::size_t bytes, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out;
  for (int i = 0; out.size() + 200 < bytes; ++i) {
    std::string words;
    for (int w = 0; w < 3; ++w) {
      words += kWords[rng() % std::size(kWords)];
      words += ' ';
    }
    out += "data: {\"id\":\"chatcmpl-" + std::to_string(seed) +
           "\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,\"model\":\"gpt-4o-mini\","
           "\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" +
           words + "\"},\"finish_reason\":null}]}\n\n";
  }
  out += "data: [DONE]\n\n";
  return out;
}

std::string key_of(int thread, int i) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "openai:v1:%016x%016x%032d", static_cast<unsigned>(thread) * 2654435761u,
                static_cast<unsigned>(i) * 40503u, i);
  return buf;
}

}  // namespace

// The CPU time of encoding one entry as the writer does, its key and capture moved in:
// the median of passes over a set of entries.
int encode_only(const std::string& kind, int passes_wanted) {
  const std::size_t bytes = kind == "large" ? 60'000 : 8'000;
  constexpr int kEntries = 500;
  const int kPasses = passes_wanted;
  std::vector<cache::entry::Entry> base;
  for (int i = 0; i < kEntries; ++i) {
    base.push_back(
        {key_of(0, i), chat_stream(bytes, static_cast<unsigned>(i % 64)), "gpt-4o-mini", 1'700'000'000});
  }
  std::vector<double> passes;
  std::size_t stored = 0;
  for (int p = 0; p < kPasses; ++p) {
    std::vector<cache::entry::Entry> entries = base;
    stored = 0;
    const double cpu0 = thread_cpu_seconds();
    for (auto& e : entries) stored += cache::store::encode_entry(e, 1, true).value.size();
    passes.push_back((thread_cpu_seconds() - cpu0) * 1e6 / kEntries);
  }
  std::sort(passes.begin(), passes.end());
  std::printf("encode %s: cpu_us_per_entry median %.2f (min %.2f), %zu B stored\n", kind.c_str(),
              passes[kPasses / 2], passes[0], stored / kEntries);
  return 0;
}

int main(int argc, char** argv) {
  const std::string kind = argc > 1 ? argv[1] : "small";
  if (kind == "encode") return encode_only(argc > 2 ? argv[2] : "small", argc > 3 ? std::atoi(argv[3]) : 21);
  const int rate = argc > 2 ? std::atoi(argv[2]) : 4000;
  const double seconds = argc > 3 ? std::atof(argv[3]) : 3.0;
  const int threads = argc > 4 ? std::atoi(argv[4]) : 4;
  const std::size_t bytes = kind == "large" ? 60'000 : 8'000;
  const int per_thread = static_cast<int>(rate * seconds / threads);

  std::string tmpl = (std::filesystem::temp_directory_path() / "palvo-write-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::filesystem::path dir = tmpl;
  auto pool = std::make_shared<boost::asio::thread_pool>(4);
  std::atomic<std::uint64_t> commits{0};
  std::optional<cache::store::Store> store;
  {
    auto s =
        cache::store::Store::open((dir / "cache.db").string(),
                                  {util::Duration::from_secs(86400), true, runtime::BlockingPool(pool),
                                   [&](std::uint64_t) { commits.fetch_add(1, std::memory_order_relaxed); }});
    if (!s) return 1;
    store.emplace(std::move(*s));
  }

  // Built before the clock starts: the producers only hand entries over.
  std::vector<std::vector<cache::entry::Entry>> entries(static_cast<std::size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    for (int i = 0; i < per_thread; ++i) {
      entries[static_cast<std::size_t>(t)].push_back(
          {key_of(t, i), chat_stream(bytes, static_cast<unsigned>(t * per_thread + i % 64)), "gpt-4o-mini",
           1'700'000'000});
    }
  }
  const std::size_t value_size =
      cache::encoding::encode_stored_value(1, entries[0][0].serialize(), true).size();
  const std::size_t sse_size = entries[0][0].raw_sse.size();

  const std::uint64_t commits0 = commits.load();
  std::atomic<int> dropped{0};
  const auto gap = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(threads) / rate));
  std::atomic<double> producers_cpu{0};
  const double cpu0 = cpu_seconds(RUSAGE_SELF);
  const auto wall0 = std::chrono::steady_clock::now();
  std::vector<std::thread> producers;
  for (int t = 0; t < threads; ++t) {
    producers.emplace_back([&, t] {
      auto next = wall0 + gap * t / threads;
      for (auto& e : entries[static_cast<std::size_t>(t)]) {
        std::this_thread::sleep_until(next);
        next += gap;
        if (!store->enqueue(std::move(e))) dropped.fetch_add(1);
      }
      producers_cpu.fetch_add(cpu_seconds(RUSAGE_THREAD));
    });
  }
  for (auto& p : producers) p.join();
  store->finish_writes(std::chrono::steady_clock::now() + std::chrono::minutes(5));
  const double cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const int total = per_thread * threads - dropped.load();
  const std::uint64_t txns = commits.load() - commits0;

  std::printf(
      "%s: %d entries (%zu B SSE, %zu B stored), %d dropped, %.1f s: cpu_us_per_entry %.1f "
      "(producers %.1f), entries_per_txn %.1f\n",
      kind.c_str(), total, sse_size, value_size, dropped.load(), wall, (cpu - producers_cpu) * 1e6 / total,
      producers_cpu * 1e6 / total, txns ? static_cast<double>(total) / static_cast<double>(txns) : 0.0);
  store.reset();
  pool->join();
  std::filesystem::remove_all(dir);
  return 0;
}
