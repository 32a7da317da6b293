// The built binary stopped right after many streams completed: each of them is in
// the cache file once the process has exited.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "support/fake_upstream.hpp"
#include "support/process.hpp"
#include "support/raw_http.hpp"

namespace {

using testing_support::FakeResponse;
using testing_support::Process;

// About 64 KiB of frames that compress poorly, so that storing them takes the writer
// a while; the same for every request.
FakeResponse long_stream() {
  std::mt19937 rng(7);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  FakeResponse r;
  r.header("content-type", "text/event-stream");
  r.framing = FakeResponse::Framing::Chunked;
  for (int frame = 0; frame < 64; ++frame) {
    std::string text(1000, ' ');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    r.piece("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + text + "\"}}]}\n\n");
  }
  r.piece("data: [DONE]\n\n");
  return r;
}

std::int64_t rows_in(const std::string& path) {
  sqlite3* db = nullptr;
  std::int64_t n = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sse_cache", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      n = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return n;
}

TEST(CacheAtExit, EveryCompletedStreamIsStoredBeforeTheProcessEnds) {
  // Within what the writer's queue takes, however slow the writer: none is dropped.
  constexpr int kClients = 20;
  constexpr int kStreamsEach = 10;
  const auto dir = std::filesystem::temp_directory_path() / ("palvo-exit-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string db = (dir / "cache.db").string();

  testing_support::FakeUpstream upstream;
  const FakeResponse answer = long_stream();
  upstream.set_handler([&](const testing_support::ReceivedRequest&) { return answer; });
  const auto port = testing_support::free_port();
  Process p({"palvo-proxy"}, {{"PALVO_LISTEN_ADDR", "127.0.0.1:" + std::to_string(port)},
                              {"PALVO_METRICS_ADDR", "127.0.0.1:0"},
                              {"PALVO_UPSTREAM_URL", upstream.url()},
                              {"PALVO_CACHE_DB", db},
                              {"PALVO_LOG", "info"}});
  ASSERT_TRUE(p.wait_for_stdout("quorvanel proxy listening")) << p.stderr_text();

  std::atomic<int> completed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kStreamsEach; ++i) {
        const std::string body = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"question )" +
                                 std::to_string(c * kStreamsEach + i) + R"("}]})";
        const std::string r = testing_support::raw_exchange(port, testing_support::json_post("/v1/chat/completions", body),
                                                            std::chrono::seconds(30));
        if (r.find("data: [DONE]") != std::string::npos) ++completed;
      }
    });
  }
  for (auto& t : clients) t.join();
  p.signal(SIGTERM);
  ASSERT_EQ(p.wait(std::chrono::seconds(40)), 0) << p.stderr_text();

  EXPECT_EQ(completed.load(), kClients * kStreamsEach);
  EXPECT_EQ(rows_in(db), completed.load()) << p.stdout_text().substr(0, 4000);
  std::filesystem::remove_all(dir);
}

}  // namespace
