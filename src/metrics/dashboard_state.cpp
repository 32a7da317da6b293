#include "metrics/dashboard_state.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "metrics/time_text.hpp"

namespace metrics {

namespace {

bool earlier(util::UnixTime a, util::UnixTime b) {
  return a.secs != b.secs ? a.secs < b.secs : a.nanos < b.nanos;
}

// Keeps the dead prefix from growing without bound while moving each event rarely.
constexpr std::size_t kCompactAfter = 1024;

}  // namespace

DashboardState::DashboardState(WallClock clock) : clock_(std::move(clock)) {}

void DashboardState::note(std::string_view provider, std::string_view route, std::string_view cache_status) {
  std::lock_guard lock(mu_);
  util::UnixTime now = clock_();
  bool hit = cache_status == "hit";
  if (hit || cache_status == "miss") {
    if (first_ < events_.size() && earlier(now, events_.back().at())) ordered_ = false;
    events_.push_back({now.secs, now.nanos, hit});
  }
  prune(now);

  head_ = (head_ + kRecentRows - 1) % kRecentRows;
  Row& row = rows_[head_];
  row.at = now;
  row.provider.assign(provider);
  row.route.assign(route);
  row.cache_status.assign(cache_status);
  rows_used_ = std::min(rows_used_ + 1, kRecentRows);
}

DashboardView DashboardState::view() {
  DashboardView v;
  v.now = clock_();
  v.recent.reserve(kRecentRows);
  std::lock_guard lock(mu_);
  prune(v.now);
  for (std::size_t i = first_; i < events_.size(); ++i) {
    if (events_[i].hit) ++v.hits;
    else ++v.misses;
  }
  for (std::size_t i = 0; i < rows_used_; ++i) {
    const Row& row = rows_[(head_ + i) % kRecentRows];
    v.recent.push_back({time_text(row.at), row.provider, row.route, row.cache_status});
  }
  return v;
}

void DashboardState::prune(util::UnixTime now) {
  if (now.secs < std::numeric_limits<std::int64_t>::min() + kWindowSecs) return;  // no cutoff
  util::UnixTime cutoff{now.secs - kWindowSecs, now.nanos};
  auto stale = [&](const Event& e) { return earlier(e.at(), cutoff); };
  if (ordered_) {
    while (first_ < events_.size() && stale(events_[first_])) ++first_;
  } else {
    auto live = events_.begin() + static_cast<std::ptrdiff_t>(first_);
    events_.erase(std::remove_if(live, events_.end(), stale), events_.end());
    ordered_ = std::is_sorted(live, events_.end(), [](const Event& a, const Event& b) { return earlier(a.at(), b.at()); });
  }
  if (first_ == events_.size()) {
    events_.clear();
    first_ = 0;
    ordered_ = true;
  } else if (first_ >= kCompactAfter && first_ * 2 >= events_.size()) {
    events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(first_));
    first_ = 0;
  }
}

}  // namespace metrics
