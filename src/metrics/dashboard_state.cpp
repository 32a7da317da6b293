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
    if (runs_.empty() || earlier(now, runs_.back().events.back().at())) runs_.emplace_back();
    runs_.back().events.push_back({now.secs, now.nanos, hit});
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
  for (const Run& run : runs_) {
    for (std::size_t i = run.first; i < run.events.size(); ++i) {
      if (run.events[i].hit) ++v.hits;
      else ++v.misses;
    }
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
  for (Run& run : runs_) {
    while (run.first < run.events.size() && earlier(run.events[run.first].at(), cutoff)) ++run.first;
    if (run.first >= kCompactAfter && run.first * 2 >= run.events.size()) {
      run.events.erase(run.events.begin(), run.events.begin() + static_cast<std::ptrdiff_t>(run.first));
      run.first = 0;
    }
  }
  // Every run left holds a live event, the last one's newest being where new events go.
  std::erase_if(runs_, [](const Run& run) { return run.first == run.events.size(); });
}

}  // namespace metrics
