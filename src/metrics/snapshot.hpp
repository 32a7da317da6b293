#pragma once
// The dashboard document served at "/api/dashboard".

#include <cstdint>
#include <string>
#include <vector>

#include "metrics/dashboard_state.hpp"

namespace metrics {

// Members in the order they are written.
struct DashboardSnapshot {
  std::string updated_at;
  double cache_hit_rate_5m = 0.0;
  std::uint64_t cache_hits_5m = 0;
  std::uint64_t cache_misses_5m = 0;
  double estimated_dollars_saved = 0.0;
  double cache_replay_bytes_total = 0.0;
  double compressor_bytes_saved_total = 0.0;
  double compressor_blocks_stripped_total = 0.0;
  double compressor_scopes_active = 0.0;
  double redactions_total = 0.0;
  double cache_entries = 0.0;
  double requests_total = 0.0;
  std::vector<RecentRequest> recent_requests;  // newest first
};

// Two spaces per level, one member or element per line, ": " after names, members in
// declaration order, empty arrays as "[]", no final line break. Floating-point members
// always carry a fraction or an exponent; the two window counts are integers.
void write_pretty(std::string& out, const DashboardSnapshot& s);
std::string to_pretty_json(const DashboardSnapshot& s);

}  // namespace metrics
