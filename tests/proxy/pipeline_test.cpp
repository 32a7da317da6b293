#include "proxy/pipeline.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/async_run.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using runtime::StreamItem;
using testing_support::chunks;
using testing_support::collect;
using testing_support::run_awaitable;
using testing_support::ScriptedStream;

const std::string kBootstrap = ": quorvanel bootstrap stream\n\n";

class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("palvo-pipe-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    store_.emplace(*cache::store::Store::open((dir_ / "c.db").string(), {util::Duration::from_secs(60), true}));
  }
  void TearDown() override {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::vector<StreamItem> run(std::vector<StreamItem> upstream, std::string key, bool anthropic = false) {
    proxy::pipeline::PipelineContext ctx{std::move(key), "m", metrics_, nullptr, anthropic};
    auto p = proxy::pipeline::create_processing_pipeline(std::make_unique<ScriptedStream>(std::move(upstream)), *store_,
                                                         std::move(ctx));
    return run_awaitable(collect(*p));
  }

  std::uint64_t rows_after_jobs() {
    std::this_thread::sleep_for(100ms);
    return *store_->count();
  }

  static std::vector<std::string> datas(const std::vector<StreamItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) {
      if (i.is_chunk()) out.push_back(i.data);
    }
    return out;
  }

  std::filesystem::path dir_;
  std::optional<cache::store::Store> store_;
  metrics::MetricsRegistry metrics_;
};

TEST_F(Pipeline, FramesGoOutAsTheyCompleteAndTheRawBytesAreStored) {
  // Frame a is out before the rest arrives; frames completed by one read share an item.
  auto items = run(chunks({"data: a\r\n\r", "\ndata: b\n", "\ndata: [DONE]\n\n"}), "k1");
  EXPECT_EQ(datas(items), (std::vector<std::string>{kBootstrap, "data: a\n\n", "data: b\n\ndata: [DONE]\n\n"}));
  EXPECT_TRUE(items.back().is_end());
  ASSERT_EQ(rows_after_jobs(), 1u);
  auto entry = store_->get("k1");
  ASSERT_TRUE(entry && entry->has_value());
  EXPECT_EQ((*entry)->raw_sse, "data: a\r\n\r\ndata: b\n\ndata: [DONE]\n\n");
  EXPECT_EQ((*entry)->model, "m");
  EXPECT_EQ(metrics_.cache_entries().get(), 1.0);
}

TEST_F(Pipeline, WhatIsNotStored) {
  struct Case {
    const char* name;
    std::vector<StreamItem> upstream;
    std::string key;
    bool anthropic;
  };
  std::vector<Case> cases = {
      {"no key", chunks({"data: [DONE]\n\n"}), "", false},
      {"no completion frame", chunks({"data: x\n\n"}), "k", false},
      {"completion only in the tail", chunks({"data: x\n\ndata: [DONE]"}), "k", false},
      {"done line with a trailing blank", chunks({"data: [DONE] \n\n"}), "k", false},
      {"openai done on the anthropic route", chunks({"data: [DONE]\n\n"}), "k", true},
      {"empty body", {}, "k", false},
  };
  for (auto& c : cases) {
    auto items = run(std::move(c.upstream), c.key, c.anthropic);
    EXPECT_EQ(items.front().data, kBootstrap) << c.name;
    EXPECT_TRUE(items.back().is_end()) << c.name;
    EXPECT_EQ(rows_after_jobs(), 0u) << c.name;
  }
}

// Frames already in their rebuilt form go out as they came, the others rebuilt: the
// client sees the same bytes whichever way a frame took.
TEST_F(Pipeline, FramesSentInRebuiltFormAndOthersMixWithinAChunk) {
  struct Case {
    const char* name;
    std::vector<StreamItem> upstream;
    std::vector<std::string> client;  // after the bootstrap
  };
  std::vector<Case> cases = {
      {"one chunk of such frames", chunks({"data: a\n\ndata: b\n\n"}), {"data: a\n\ndata: b\n\n"}},
      {"crlf frame between them", chunks({"data: a\n\ndata: b\r\n\r\ndata: c\n\n"}), {"data: a\n\ndata: b\n\ndata: c\n\n"}},
      {"blank frame first", chunks({"\n\ndata: a\n\n"}), {"\ndata: a\n\n"}},
      {"frame starting with a line feed", chunks({"\nx\n\ndata: a\n\n"}), {"x\n\ndata: a\n\n"}},
      {"cr inside a line", chunks({"data: a\rb\n\n"}), {"data: a\rb\n\n"}},
      {"whole frames, then a part", chunks({"data: a\n\ndata: b", "\n\n"}), {"data: a\n\n", "data: b\n\n"}},
      {"chunk ending a kept part", chunks({"data: a", "\n\ndata: b\n\n"}), {"data: a\n\ndata: b\n\n"}},
  };
  for (auto& c : cases) {
    auto items = run(std::move(c.upstream), "");
    auto got = datas(items);
    ASSERT_FALSE(got.empty()) << c.name;
    got.erase(got.begin());
    EXPECT_EQ(got, c.client) << c.name;
  }
}

TEST_F(Pipeline, TailGoesOutUnparsed) {
  auto items = run(chunks({"data: 1\n\nevent: x\r\ndata: 2"}), "");
  EXPECT_EQ(datas(items), (std::vector<std::string>{kBootstrap, "data: 1\n\n", "event: x\r\ndata: 2"}));
}

TEST_F(Pipeline, UpstreamFailureEndsWithAnErrorAndStoresNothing) {
  std::vector<StreamItem> up = chunks({"data: [DONE]\n\n"});
  up.push_back(StreamItem::error("io", "connection dropped"));
  auto items = run(std::move(up), "k");
  ASSERT_TRUE(items.back().is_error());
  EXPECT_EQ(items.back().error_kind, "connection reset");
  EXPECT_EQ(items.back().data, "connection dropped");
  EXPECT_EQ(rows_after_jobs(), 0u);
}

TEST_F(Pipeline, AnthropicStreamCompletesOnMessageStop) {
  auto items = run(chunks({"event: message_stop\ndata: {}\n\n"}), "k", true);
  EXPECT_TRUE(items.back().is_end());
  EXPECT_EQ(rows_after_jobs(), 1u);
}

TEST_F(Pipeline, StoredStreamIsNotedAtDebug) {
  testing_support::LogCapture logs("debug");
  run(chunks({"data: [DONE]\n\n"}), "k2");
  ASSERT_EQ(rows_after_jobs(), 1u);
  auto events = logs.with_message("cache stored after stream completion");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["level"], "DEBUG");
  EXPECT_EQ(events[0]["target"], "palvo_proxy::proxy::pipeline");
}

}  // namespace
