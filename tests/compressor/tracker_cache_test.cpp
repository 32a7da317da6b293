#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "compressor/state_tracker.hpp"

namespace compressor {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// A monotonic clock the test moves by hand.
class ManualClock {
 public:
  Clock clock() const {
    return
        [offset = offset_] { return util::Instant{} + hours(1) + std::chrono::nanoseconds(offset->load()); };
  }
  template <class D>
  void advance(D d) {
    offset_->fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> offset_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

bool remembered(const StateTracker& tracker, const std::string& session, const std::string& text) {
  return tracker.compress_message("t", session, text).changed;
}

TEST(TrackerExpiry, IdleTimeRestartsOnEveryAccess) {
  ManualClock clock;
  StateTracker tracker(0, util::Duration::from_secs(10), clock.clock(), 1);
  (void)tracker.compress_message("t", "s", "A");
  clock.advance(seconds(9));
  EXPECT_TRUE(remembered(tracker, "s", "A"));
  clock.advance(seconds(9));  // 18 s after the first text, 9 s after the last access
  EXPECT_TRUE(remembered(tracker, "s", "A"));
  clock.advance(seconds(10));
  EXPECT_FALSE(remembered(tracker, "s", "A"));
}

TEST(TrackerExpiry, ExpiredScopesAreNotCounted) {
  ManualClock clock;
  StateTracker tracker(0, util::Duration::from_secs(10), clock.clock(), 4);
  (void)tracker.compress_message("t", "a", "A");
  (void)tracker.compress_message("t", "b", "B");
  EXPECT_EQ(tracker.scope_count(), 2u);
  clock.advance(seconds(10));
  EXPECT_EQ(tracker.scope_count(), 0u);
}

struct TtlCase {
  const char* name;
  util::Duration configured;
  std::chrono::nanoseconds still_kept;  // idle for this long: remembered
  std::chrono::nanoseconds gone;        // idle for this long (after a fresh write): forgotten, or 0 for never
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const TtlCase& c, std::ostream* os) { *os << c.name; }

class TrackerTtl : public ::testing::TestWithParam<TtlCase> {};

TEST_P(TrackerTtl, ExpiresAfterTheEffectiveIdleTime) {
  const auto& c = GetParam();
  ManualClock clock;
  StateTracker tracker(0, c.configured, clock.clock(), 1);
  (void)tracker.compress_message("t", "s", "A");
  clock.advance(c.still_kept);
  EXPECT_TRUE(remembered(tracker, "s", "A"));
  if (c.gone.count() == 0) return;
  clock.advance(c.gone);
  EXPECT_FALSE(remembered(tracker, "s", "A"));
}

INSTANTIATE_TEST_SUITE_P(
    Compressor, TrackerTtl,
    ::testing::Values(TtlCase{"ZeroMeansAnHour", util::Duration{}, seconds(3599), seconds(3600)},
                      TtlCase{"SubSecond", util::Duration::from_millis(1500), std::chrono::milliseconds(1499),
                              std::chrono::milliseconds(1500)},
                      // Beyond the 1000-year cap, and beyond what nanoseconds can count: kept.
                      TtlCase{"HugeIsCapped", util::Duration{UINT64_MAX, 999'999'999}, hours(24 * 365 * 200),
                              std::chrono::nanoseconds(0)}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(TrackerCapacity, FullTrackerDropsTheLeastRecentlyUsedScope) {
  StateTracker tracker(2, util::Duration{}, Clock{}, 1);
  (void)tracker.compress_message("t", "a", "A");
  (void)tracker.compress_message("t", "b", "B");
  EXPECT_TRUE(remembered(tracker, "a", "A"));  // a is now the most recent
  (void)tracker.compress_message("t", "c", "C");
  EXPECT_EQ(tracker.scope_count(), 2u);
  EXPECT_TRUE(remembered(tracker, "a", "A"));
  EXPECT_TRUE(remembered(tracker, "c", "C"));
  EXPECT_FALSE(remembered(tracker, "b", "B"));
}

TEST(TrackerCapacity, ReplacingAScopeDoesNotEvict) {
  StateTracker tracker(2, util::Duration{}, Clock{}, 1);
  (void)tracker.compress_message("t", "a", "A");
  (void)tracker.compress_message("t", "b", "B");
  (void)tracker.compress_message("t", "b", "B2");
  EXPECT_TRUE(remembered(tracker, "a", "A"));
  EXPECT_TRUE(remembered(tracker, "b", "B2"));
}

TEST(TrackerCapacity, ZeroMeansTenThousandScopesAcrossShards) {
  StateTracker tracker(0, util::Duration{});
  for (int i = 0; i < 10000; ++i) (void)tracker.compress_message("t", std::to_string(i), "x");
  EXPECT_EQ(tracker.scope_count(), 10000u);
  (void)tracker.compress_message("t", "one more", "x");
  EXPECT_EQ(tracker.scope_count(), 10000u);
}

TEST(TrackerCapacity, BoundsHoldUnderConcurrentUse) {
  constexpr std::size_t kCapacity = 50;
  constexpr std::size_t kBudget = 64 * 1024;
  StateTracker tracker(kCapacity, util::Duration{}, Clock{}, kDefaultShards, kBudget);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Texts from a few bytes to 8 KiB, so that either bound can be the one passed.
        const std::string text = "x\n\n" + std::string(static_cast<std::size_t>(i % 5) * 2048, 'y');
        (void)tracker.compress_message("t", std::to_string((i * 7 + t) % 400), text);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(tracker.scope_count(), kCapacity);
  EXPECT_LE(tracker.remembered_bytes(), kBudget);
  EXPECT_GT(tracker.remembered_bytes(), 0u);
}

// One scope's text of n bytes in a single block.
std::string text_of(char c, std::size_t n) { return std::string(n, c); }

class TrackerBudget : public ::testing::Test {
 protected:
  // A budget that holds two scopes of 4 KiB texts, not three.
  void SetUp() override {
    StateTracker probe(0, util::Duration{}, Clock{}, 1);
    (void)probe.compress_message("t", "a", text_of('a', 4096));
    scope_bytes_ = probe.remembered_bytes();
    ASSERT_GT(scope_bytes_, 4096u);
    tracker_.emplace(0, util::Duration{}, Clock{}, 1, scope_bytes_ * 5 / 2);
  }
  bool remembered(const std::string& session, char c, std::size_t n = 4096) {
    return tracker_->compress_message("t", session, text_of(c, n)).changed;
  }

  std::size_t scope_bytes_ = 0;
  std::optional<StateTracker> tracker_;
};

TEST_F(TrackerBudget, LeastRecentlyUsedScopesGiveWay) {
  (void)tracker_->compress_message("t", "a", text_of('a', 4096));
  (void)tracker_->compress_message("t", "b", text_of('b', 4096));
  EXPECT_TRUE(remembered("a", 'a'));  // a is now the most recent
  (void)tracker_->compress_message("t", "c", text_of('c', 4096));
  EXPECT_EQ(tracker_->scope_count(), 2u);
  EXPECT_LE(tracker_->remembered_bytes(), scope_bytes_ * 5 / 2);
  EXPECT_TRUE(remembered("c", 'c'));
  EXPECT_TRUE(remembered("a", 'a'));
  EXPECT_FALSE(remembered("b", 'b'));
}

TEST_F(TrackerBudget, AScopeThatGrowsPushesOthersOut) {
  (void)tracker_->compress_message("t", "a", text_of('a', 4096));
  (void)tracker_->compress_message("t", "b", text_of('b', 4096));
  // Twice the size: b (older) must go, though the number of scopes does not change.
  (void)tracker_->compress_message("t", "a", text_of('a', 8192));
  EXPECT_EQ(tracker_->scope_count(), 1u);
  EXPECT_LE(tracker_->remembered_bytes(), scope_bytes_ * 5 / 2);
  EXPECT_TRUE(remembered("a", 'a', 8192));
  EXPECT_FALSE(remembered("b", 'b'));
}

TEST_F(TrackerBudget, ATextOverTheWholeBudgetIsNotRemembered) {
  const std::string huge = text_of('z', 3 * scope_bytes_);
  (void)tracker_->compress_message("t", "a", "kept\n\n" + text_of('a', 4096));
  (void)tracker_->compress_message("t", "b", text_of('b', 4096));
  // Still compared with the scope's previous text...
  EXPECT_EQ(tracker_->compress_message("t", "a", "kept\n\n" + huge).text, huge);
  EXPECT_LE(tracker_->remembered_bytes(), scope_bytes_ * 5 / 2);
  // ...but then the scope remembers nothing: neither that text nor the one before it.
  EXPECT_FALSE(tracker_->compress_message("t", "a", huge).changed);
  EXPECT_FALSE(remembered("a", 'a'));
  // Other scopes keep their memory.
  EXPECT_TRUE(remembered("b", 'b'));
}

}  // namespace
}  // namespace compressor
