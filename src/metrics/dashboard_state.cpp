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

DashboardState::DashboardState(WallClock clock)
    : clock_(std::move(clock)), shards_(std::make_unique<Shard[]>(kShards)) {}

void DashboardState::note(std::string_view provider, std::string_view route, std::string_view cache_status) {
  Shard& shard = shards_[prom::this_thread_shard()];
  std::lock_guard lock(shard.mu);
  util::UnixTime now = clock_();
  bool hit = cache_status == "hit";
  if (hit || cache_status == "miss") {
    auto& runs = shard.runs;
    if (runs.empty() || earlier(now, runs.back().events.back().at())) runs.emplace_back();
    runs.back().events.push_back({now.secs, now.nanos, hit});
  }
  shard.prune(now);

  shard.head = (shard.head + kRecentRows - 1) % kRecentRows;
  Row& row = shard.rows[shard.head];
  row.at = now;
  row.provider.assign(provider);
  row.route.assign(route);
  row.cache_status.assign(cache_status);
  shard.rows_used = std::min(shard.rows_used + 1, kRecentRows);
}

DashboardView DashboardState::view() {
  DashboardView v;
  v.now = clock_();
  // Each shard's rows newest first, then merged by the instant they were noted; a
  // shard keeps its own order, so one thread's requests stay as noted.
  std::vector<std::vector<Row>> rows(kShards);
  for (std::size_t s = 0; s < kShards; ++s) {
    Shard& shard = shards_[s];
    std::lock_guard lock(shard.mu);
    shard.prune(v.now);
    for (const Run& run : shard.runs) {
      for (std::size_t i = run.first; i < run.events.size(); ++i) {
        if (run.events[i].hit) ++v.hits;
        else ++v.misses;
      }
    }
    rows[s].reserve(shard.rows_used);
    for (std::size_t i = 0; i < shard.rows_used; ++i) rows[s].push_back(shard.rows[(shard.head + i) % kRecentRows]);
  }
  std::array<std::size_t, kShards> taken{};
  v.recent.reserve(kRecentRows);
  while (v.recent.size() < kRecentRows) {
    std::size_t best = kShards;
    for (std::size_t s = 0; s < kShards; ++s) {
      if (taken[s] == rows[s].size()) continue;
      if (best == kShards || earlier(rows[best][taken[best]].at, rows[s][taken[s]].at)) best = s;
    }
    if (best == kShards) break;
    const Row& row = rows[best][taken[best]++];
    v.recent.push_back({time_text(row.at), row.provider, row.route, row.cache_status});
  }
  return v;
}

void DashboardState::Shard::prune(util::UnixTime now) {
  if (now.secs < std::numeric_limits<std::int64_t>::min() + kWindowSecs) return;  // no cutoff
  util::UnixTime cutoff{now.secs - kWindowSecs, now.nanos};
  for (Run& run : runs) {
    while (run.first < run.events.size() && earlier(run.events[run.first].at(), cutoff)) ++run.first;
    if (run.first >= kCompactAfter && run.first * 2 >= run.events.size()) {
      run.events.erase(run.events.begin(), run.events.begin() + static_cast<std::ptrdiff_t>(run.first));
      run.first = 0;
    }
  }
  // Every run left holds a live event, the last one's newest being where new events go.
  std::erase_if(runs, [](const Run& run) { return run.first == run.events.size(); });
}

}  // namespace metrics
