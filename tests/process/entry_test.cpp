// The built binary: version query, start-up failures, JSON log lines and shutdown.

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/raw_http.hpp"

namespace {

using testing_support::Process;

std::vector<nlohmann::json> json_lines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

class Entry : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> e = {{"PALVO_LISTEN_ADDR", "127.0.0.1:0"},
                                            {"PALVO_METRICS_ADDR", "127.0.0.1:0"},
                                            {"PALVO_CACHE_DB", (dir_ / "cache.db").string()}};
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("palvo-entry-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(Entry, VersionQueryAnywhereInTheArguments) {
  for (std::vector<std::string> argv : std::vector<std::vector<std::string>>{
           {"palvo-proxy", "--version"}, {"palvo-proxy", "x", "-V", "y"}, {"-V"}}) {
    Process p(argv, env({{"PALVO_LOG", "info"}}));
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(p.stdout_text(), "palvo-proxy 0.1.0\n");
  }
}

TEST_F(Entry, LookalikeArgumentsStartTheServer) {
  for (const char* arg : {"--Version", "-v", "--version=1"}) {
    Process p({"palvo-proxy", arg}, env({{"PALVO_LOG", "info"}}));
    EXPECT_TRUE(p.wait_for_stdout("quorvanel proxy listening")) << arg << p.stderr_text();
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0);
  }
}

// The running server's environment, as the kernel shows it (glibc cuts a list of
// tunables there at the first ':', so the cases below set one each).
std::map<std::string, std::string> environment_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::map<std::string, std::string> out;
  std::string entry;
  while (std::getline(f, entry, '\0')) {
    const auto eq = entry.find('=');
    if (eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

TEST_F(Entry, TheServerRunsWithItsAllocatorCacheSizedUnlessTheUserSizedIt) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer brings its own allocator";
#endif
  struct Case {
    std::optional<std::string> given;
    std::string running;
  };
  const Case cases[] = {
      {std::nullopt, "glibc.malloc.tcache_count=4096"},
      {"glibc.malloc.tcache_count=7", "glibc.malloc.tcache_count=7"},
  };
  for (const auto& c : cases) {
    auto e = env({{"PALVO_LOG", "info"}});
    if (c.given) e["GLIBC_TUNABLES"] = *c.given;
    Process p({"palvo-proxy"}, e);
    ASSERT_TRUE(p.wait_for_stdout("quorvanel proxy listening")) << p.stderr_text();
    EXPECT_EQ(environment_of(p.pid())["GLIBC_TUNABLES"], c.running);
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0);
  }
}

TEST_F(Entry, SecondListenerThatCannotBindEndsWithStatusOne) {
  auto port = std::to_string(testing_support::free_port());
  Process p({"palvo-proxy"}, env({{"PALVO_LISTEN_ADDR", "127.0.0.1:" + port},
                                  {"PALVO_METRICS_ADDR", "127.0.0.1:" + port},
                                  {"PALVO_LOG", "info"}}));
  EXPECT_EQ(p.wait(), 1);
  EXPECT_TRUE(p.stderr_text().starts_with("Error: ")) << p.stderr_text();
  EXPECT_NE(p.stderr_text().find("AddrInUse"), std::string::npos) << p.stderr_text();
  EXPECT_EQ(p.stdout_text().find("quorvanel proxy listening"), std::string::npos);
}

// A listen address that does not parse falls back to every interface: said with no log
// filter set. Both addresses fall back to the same one here, so nothing stays bound.
TEST_F(Entry, ListenAddressesThatDoNotParseAreReported) {
  Process bad({"palvo-proxy"},
              env({{"PALVO_LISTEN_ADDR", "127.0.0.1:80808"}, {"PALVO_METRICS_ADDR", "0:18080"}}));
  EXPECT_EQ(bad.wait(), 1);
  auto lines = json_lines(bad.stdout_text());
  ASSERT_FALSE(lines.empty()) << bad.stderr_text();
  EXPECT_EQ(lines[0]["level"], "ERROR");
  EXPECT_EQ(lines[0]["target"], "palvo_proxy::config");
  EXPECT_EQ(lines[0]["fields"]["message"], "invalid PALVO_LISTEN_ADDR; using the default");
  EXPECT_EQ(lines[0]["fields"]["value"], "127.0.0.1:80808");
  EXPECT_EQ(lines[0]["fields"]["default"], "0.0.0.0:8080");

  // The loopback by its name is the loopback.
  Process named({"palvo-proxy"}, env({{"PALVO_LISTEN_ADDR", "localhost:0"}, {"PALVO_LOG", "info"}}));
  ASSERT_TRUE(named.wait_for_stdout("quorvanel proxy listening")) << named.stderr_text();
  named.signal(SIGTERM);
  EXPECT_EQ(named.wait(), 0);
  auto listening = json_lines(named.stdout_text()).at(1);
  EXPECT_TRUE(std::string(listening["fields"]["addr"]).starts_with("127.0.0.1:")) << listening.dump();
}

TEST_F(Entry, StoreFailuresEndWithStatusOne) {
  // A directory that cannot be created.
  Process blocked({"palvo-proxy"}, env({{"PALVO_CACHE_DB", "/proc/palvo/cache.db"}}));
  EXPECT_EQ(blocked.wait(), 1);
  EXPECT_TRUE(blocked.stderr_text().starts_with("Error: Mkdir(")) << blocked.stderr_text();

  // A second proxy on the file of a running one.
  Process first({"palvo-proxy"}, env({{"PALVO_LOG", "info"}}));
  ASSERT_TRUE(first.wait_for_stdout("quorvanel proxy listening"));
  Process second({"palvo-proxy"}, env());
  EXPECT_EQ(second.wait(), 1);
  EXPECT_TRUE(second.stderr_text().starts_with("Error: Open(")) << second.stderr_text();
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
}

// The cache is disposable, the proxy is not: a file that is no cache is set aside.
TEST_F(Entry, CacheFileThatIsNoCacheIsSetAsideAndTheProxyStarts) {
  const std::string junk = (dir_ / "junk.db").string();
  { std::ofstream(junk) << std::string(4096, 'x'); }
  Process p({"palvo-proxy"}, env({{"PALVO_CACHE_DB", junk}, {"PALVO_LOG", "info"}}));
  ASSERT_TRUE(p.wait_for_stdout("quorvanel proxy listening")) << p.stderr_text() << p.stdout_text();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  std::string moved_to;
  for (const auto& line : json_lines(p.stdout_text())) {
    if (line["fields"]["message"] != "cache file cannot be read as the cache; moved aside and started anew") continue;
    EXPECT_EQ(line["level"], "ERROR");
    EXPECT_EQ(line["fields"]["path"], junk);
    moved_to = line["fields"]["moved_to"];
  }
  ASSERT_FALSE(moved_to.empty()) << p.stdout_text();
  EXPECT_EQ(std::filesystem::file_size(moved_to), 4096u);
  EXPECT_GT(std::filesystem::file_size(junk), 0u);  // a database of its own
}

TEST_F(Entry, StartAndInterruptWriteJsonLines) {
  Process p({"palvo-proxy"}, env({{"PALVO_LOG", "info"}, {"PALVO_PROFILE", "cursor"}}));
  ASSERT_TRUE(p.wait_for_stdout("quorvanel proxy listening")) << p.stderr_text() << p.stdout_text();
  // The telemetry listener answers "/metrics", the same way twice.
  auto listening = json_lines(p.stdout_text()).at(1);
  std::string metrics_addr = listening["fields"]["metrics_addr"];
  auto port = static_cast<unsigned short>(std::stoi(metrics_addr.substr(metrics_addr.rfind(':') + 1)));
  for (int i = 0; i < 2; ++i) {
    auto r = testing_support::raw_exchange(port, "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(testing_support::status_of(r), 200);
    EXPECT_NE(r.find("\npalvo_process_threads 1\n"), std::string::npos) << r;
    EXPECT_NE(r.find("palvo_cache_key_strategy{strategy=\"WindowN\",window_size=\"4\"} 1\n"), std::string::npos);
  }
  p.signal(SIGINT);
  ASSERT_EQ(p.wait(), 0) << p.stdout_text() << p.stderr_text();
  auto lines = json_lines(p.stdout_text());
  ASSERT_EQ(lines.size(), 4u) << p.stdout_text() << p.stderr_text();
  for (const auto& line : lines) {
    std::vector<std::string> keys;
    for (auto it = line.begin(); it != line.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"fields", "level", "target", "timestamp"}));  // parsed sorted
  }
  std::string first = p.stdout_text().substr(0, p.stdout_text().find('\n'));
  EXPECT_TRUE(first.starts_with("{\"timestamp\":\"")) << first;
  EXPECT_NE(first.find("\",\"level\":\"INFO\",\"fields\":{\"message\":\"starting quorvanel proxy\",\"service\":\"palvo-proxy\""),
            std::string::npos)
      << first;
  EXPECT_EQ(lines[0]["target"], "palvo_proxy");
  EXPECT_EQ(lines[0]["fields"]["profile"], "cursor");
  EXPECT_EQ(lines[0]["fields"]["cache_strategy"], "WindowN");
  EXPECT_EQ(lines[0]["fields"]["cache_window"], 4);
  EXPECT_EQ(lines[0]["fields"]["fallback_configured"], false);
  EXPECT_EQ(lines[1]["fields"]["message"], "quorvanel proxy listening");
  EXPECT_EQ(lines[1]["target"], "palvo_proxy::server");
  EXPECT_TRUE(std::string(lines[1]["fields"]["addr"]).starts_with("127.0.0.1:"));
  EXPECT_NE(lines[1]["fields"]["addr"], "127.0.0.1:0");
  EXPECT_EQ(lines[1]["fields"]["metrics_enabled"], true);
  EXPECT_EQ(lines[1]["fields"]["cache_ttl_secs"], 86400);
  EXPECT_EQ(lines[1]["fields"]["cache_eviction_secs"], 600);
  EXPECT_EQ(lines[2]["fields"]["message"], "shutdown signal received");
  EXPECT_EQ(lines[3]["fields"]["message"], "shutdown signal received");
}

TEST_F(Entry, WithoutLogFilterNothingIsWritten) {
  auto port = testing_support::free_port();
  Process p({"palvo-proxy"}, env({{"PALVO_LOG", "bogus=loud"}, {"PALVO_LISTEN_ADDR", "127.0.0.1:" + std::to_string(port)}}));
  // No log line tells when it listens: wait until it answers.
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    try {
      up = testing_support::status_of(testing_support::raw_exchange(
               port, "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) == 200;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_TRUE(up);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.stdout_text(), "");
  EXPECT_TRUE(p.stderr_text().starts_with("ignoring")) << p.stderr_text();
}

TEST_F(Entry, MetricsOffServesOneListener) {
  Process p({"palvo-proxy"}, env({{"PALVO_LOG", "info"}, {"PALVO_ENABLE_METRICS", "false"}}));
  ASSERT_TRUE(p.wait_for_stdout("quorvanel proxy listening"));
  p.signal(SIGINT);
  ASSERT_EQ(p.wait(), 0);
  auto lines = json_lines(p.stdout_text());
  ASSERT_EQ(lines.size(), 3u) << p.stdout_text();
  EXPECT_EQ(lines[1]["fields"]["metrics_enabled"], false);
  EXPECT_FALSE(lines[1]["fields"].contains("metrics_addr"));
}

TEST_F(Entry, PasswordsInUpstreamUrlsStayOutOfTheLog) {
  Process p({"palvo-proxy"}, env({{"PALVO_LOG", "info"},
                                  {"PALVO_UPSTREAM_URL", "http://user:s3cret@127.0.0.1:9/v1"},
                                  {"PALVO_FALLBACK_URL", "http://user:s3cret@"}}));
  ASSERT_TRUE(p.wait_for_stdout("quorvanel proxy listening")) << p.stderr_text();
  p.signal(SIGTERM);
  ASSERT_EQ(p.wait(), 0);
  EXPECT_EQ(p.stdout_text().find("s3cret"), std::string::npos) << p.stdout_text();
  auto lines = json_lines(p.stdout_text());
  int seen = 0;
  for (const auto& line : lines) {
    const auto& fields = line["fields"];
    if (fields["message"] == "starting quorvanel proxy" || fields["message"] == "quorvanel proxy listening") {
      EXPECT_EQ(fields["upstream"], "http://user:***@127.0.0.1:9/v1");
      ++seen;
    }
  }
  EXPECT_EQ(seen, 2);
}

// Opens `n` connections and keeps them open.
std::vector<std::unique_ptr<testing_support::RawClient>> flood(unsigned short port, int n) {
  std::vector<std::unique_ptr<testing_support::RawClient>> clients;
  for (int i = 0; i < n; ++i) clients.push_back(std::make_unique<testing_support::RawClient>(port));
  return clients;
}

std::string health(unsigned short port) {
  testing_support::RawClient c(port);
  c.send("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  return c.read_to_close(std::chrono::seconds(5));
}

unsigned short listening_port(Process& p) {
  auto listening = json_lines(p.stdout_text()).at(1);
  std::string addr = listening["fields"]["addr"];
  return static_cast<unsigned short>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

TEST_F(Entry, IdleConnectionsBeyondTheSoftDescriptorLimitDoNotLockOthersOut) {
  rlimit mine{};
  ::getrlimit(RLIMIT_NOFILE, &mine);
  ASSERT_GT(mine.rlim_max, 512u) << "the hard limit leaves nothing to raise";
  Process p({"palvo-proxy"}, env({{"PALVO_LOG", "info"}, {"PALVO_ENABLE_METRICS", "false"}}), testing_support::binary_path(),
            Process::FileLimit{64, mine.rlim_max});
  ASSERT_TRUE(p.wait_for_stdout("quorvanel proxy listening")) << p.stderr_text();
  unsigned short port = listening_port(p);
  auto idle = flood(port, 100);
  EXPECT_EQ(testing_support::status_of(health(port)), 200);
  EXPECT_EQ(p.stdout_text().find("accept error"), std::string::npos);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

// Out of descriptors for good, the server says so, pauses, and serves again once
// connections are gone; the sanitizer build must live through it as well.
TEST_F(Entry, RunningOutOfDescriptorsIsSurvived) {
  // Out of descriptors, the sanitizer build's own type checks report false findings
  // and leak the type names they print; the leak is the report's, not the proxy's.
  Process p({"palvo-proxy"},
            env({{"PALVO_LOG", "info"}, {"PALVO_ENABLE_METRICS", "false"}, {"ASAN_OPTIONS", "detect_leaks=0"}}),
            testing_support::binary_path(), Process::FileLimit{64, 64});
  ASSERT_TRUE(p.wait_for_stdout("quorvanel proxy listening")) << p.stderr_text();
  unsigned short port = listening_port(p);
  {
    auto idle = flood(port, 100);
    EXPECT_TRUE(p.wait_for_stdout("accept error: Too many open files")) << p.stderr_text();
  }
  std::string answer;
  for (int i = 0; i < 10 && testing_support::status_of(answer) != 200; ++i) answer = health(port);
  EXPECT_EQ(testing_support::status_of(answer), 200) << p.stderr_text();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0) << p.stderr_text();
}

}  // namespace
