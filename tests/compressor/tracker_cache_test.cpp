#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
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

TEST(TrackerCapacity, BoundHoldsUnderConcurrentUse) {
  constexpr std::size_t kCapacity = 50;
  StateTracker tracker(kCapacity, util::Duration{});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        (void)tracker.compress_message("t", std::to_string((i * 7 + t) % 400), "x\n\ny");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(tracker.scope_count(), kCapacity);
}

}  // namespace
}  // namespace compressor
