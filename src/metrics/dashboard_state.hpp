#pragma once
// The dashboard's memory of recent traffic: cache hit and miss events of the last five
// minutes and the ten newest requests, shared by every registry copy. Each thread notes
// into a shard of its own, so that requests on different threads do not contend for a
// lock on every answer; a view gathers the shards.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/prom/shard.hpp"
#include "util/clock.hpp"

namespace metrics {

// Reads the wall clock; injectable so tests can place events at exact instants.
using WallClock = std::function<util::UnixTime()>;

struct RecentRequest {
  std::string at;  // time text of the instant the request was noted
  std::string provider;
  std::string route;
  std::string cache_status;

  friend bool operator==(const RecentRequest&, const RecentRequest&) = default;
};

struct DashboardView {
  util::UnixTime now;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::vector<RecentRequest> recent;  // newest first
};

class DashboardState {
 public:
  static constexpr std::size_t kRecentRows = 10;
  static constexpr std::int64_t kWindowSecs = 300;

  explicit DashboardState(WallClock clock);
  DashboardState(const DashboardState&) = delete;
  DashboardState& operator=(const DashboardState&) = delete;

  // Adds a window event for a status of exactly "hit" or "miss" and a recent row for any.
  void note(std::string_view provider, std::string_view route, std::string_view cache_status);

  // Reads the clock, then prunes the window, counts it and copies the recent rows.
  DashboardView view();

 private:
  // Flat so that an event takes 16 bytes: the window holds one per request.
  struct Event {
    std::int64_t secs = 0;
    std::uint32_t nanos = 0;
    bool hit = false;
    util::UnixTime at() const { return {secs, nanos}; }
  };
  static_assert(sizeof(Event) == 16);

  // A recent row as noted; its time text is written only when a snapshot reads it.
  struct Row {
    util::UnixTime at;
    std::string provider;
    std::string route;
    std::string cache_status;
  };

  // Window events in runs, each in time order; the live ones of a run start at its
  // `first`, and a run is compacted now and then rather than shifted on every prune.
  // A wall clock set back starts a new run, so pruning only ever looks at the fronts.
  struct Run {
    std::vector<Event> events;
    std::size_t first = 0;
  };

  struct alignas(prom::kCacheLine) Shard {
    std::mutex mu;
    // Recent rows as a ring: rows[head] is the newest. Rows are reused so their texts
    // keep their capacity and noting a request stops allocating once the ring is full.
    std::array<Row, kRecentRows> rows;
    std::size_t head = 0;
    std::size_t rows_used = 0;
    std::vector<Run> runs;

    void prune(util::UnixTime now);  // mu held
  };
  static constexpr std::size_t kShards = prom::kShards;  // one per thread's shard

  WallClock clock_;
  std::unique_ptr<Shard[]> shards_;
};

}  // namespace metrics
