// The built binary under hundreds of live streams: clients that leave, and a stop
// signal in the middle.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/stream_clients.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::FakeUpstream;
using testing_support::Process;

class LiveStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("palvo-live-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> e = {{"PALVO_LISTEN_ADDR", "127.0.0.1:0"},
                                            {"PALVO_METRICS_ADDR", "127.0.0.1:0"},
                                            {"PALVO_UPSTREAM_URL", upstream_.url()},
                                            {"PALVO_CACHE_DB", (dir_ / "cache.db").string()},
                                            {"PALVO_LOG", "info"}};
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }

  // The port of a field of the listening event.
  static unsigned short port_of(const Process& p, const char* field) {
    std::istringstream in(p.stdout_text());
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line);
      if (j["fields"]["message"] != "quorvanel proxy listening") continue;
      std::string addr = j["fields"][field];
      return static_cast<unsigned short>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    }
    return 0;
  }

  std::filesystem::path dir_;
  FakeUpstream upstream_;
};

// A third of the answers are left by their clients, some before their head, some in
// the middle; the upstream connections they free are reused and trimmed meanwhile.
TEST_F(LiveStreams, ClientsThatLeaveCutNoOtherStream) {
  constexpr int kClients = 300;
  constexpr int kRequests = 15;
  constexpr int kEvents = 20;
  upstream_.set_handler([](const testing_support::ReceivedRequest& r) {
    return testing_support::client_stream_answer(r, kEvents, 1ms);
  });
  Process p({"palvo-proxy"}, env({{"PALVO_ENABLE_CACHE", "false"}}));
  ASSERT_TRUE(p.wait_for_stdout("quorvanel proxy listening")) << p.stderr_text();

  auto outcome =
      testing_support::run_keep_alive_clients(port_of(p, "addr"), kClients, kRequests, kEvents, 3, 40ms);
  EXPECT_EQ(outcome.whole + outcome.left + static_cast<int>(outcome.broken.size()), kClients * kRequests);
  EXPECT_GT(outcome.left, kClients * kRequests / 5);
  EXPECT_EQ(outcome.broken.size(), 0u) << "of " << outcome.whole + outcome.broken.size() << ", e.g.:\n"
                                        << (outcome.broken.empty() ? "" : outcome.broken.front());
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(30s), 0) << p.stderr_text();
}

// Whether a connection to the port is refused, asked until it is (the listener closes
// just after the stop is logged) or `limit` passes.
bool refused_soon(unsigned short port, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    try {
      testing_support::RawClient knock(port);
    } catch (const std::exception&) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(LiveStreams, StopSignalLetsLiveStreamsFinish) {
  constexpr int kClients = 300;
  constexpr int kEvents = 5;
  auto rest = std::make_shared<testing_support::Gate>();
  upstream_.set_handler([rest](const testing_support::ReceivedRequest& r) {
    return testing_support::client_stream_answer(r, kEvents, 1ms, rest);
  });
  // With the telemetry listener, which has nothing to finish; the streams only, no cache
  // writes behind them.
  Process p({"palvo-proxy"}, env({{"PALVO_ENABLE_CACHE", "false"}}));
  ASSERT_TRUE(p.wait_for_stdout("quorvanel proxy listening")) << p.stderr_text();
  const unsigned short port = port_of(p, "addr");
  const unsigned short metrics_port = port_of(p, "metrics_addr");

  std::vector<testing_support::StreamClient> clients(kClients);
  for (int i = 0; i < kClients; ++i) clients[i].request = testing_support::client_stream_request(i);
  std::atomic<int> started{0};
  std::thread running([&] { testing_support::run_stream_clients(port, clients, started); });
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (started.load() < kClients && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  const bool all_live = started.load() == kClients;

  p.signal(SIGTERM);
  // Both listeners stop taking connections while the streams go on.
  const bool stopping = p.wait_for_stdout("shutdown signal received");
  const bool proxy_closed = refused_soon(port);
  const bool metrics_closed = refused_soon(metrics_port);
  rest->open();
  running.join();
  ASSERT_TRUE(all_live) << started.load();
  EXPECT_TRUE(stopping);
  EXPECT_TRUE(proxy_closed);
  EXPECT_TRUE(metrics_closed);
  int cut = 0;
  for (int i = 0; i < kClients; ++i) {
    if (testing_support::whole_client_stream(clients[i].response, i, kEvents)) continue;
    if (++cut <= 3) ADD_FAILURE() << "client " << i << ": " << clients[i].response;
  }
  EXPECT_EQ(cut, 0);
  EXPECT_EQ(p.wait(30s), 0) << p.stderr_text();
}

}  // namespace
