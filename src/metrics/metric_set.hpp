/*
 * Gathers one registry and every metric the proxy records into a single non-copyable object, with
 * the dashboard state at the end. The families fix their label names at construction, and the
 * histograms share static bucket arrays. Callers record through the members directly, and the
 * registry reads them out when gathered.
 */
#pragma once
// The one state behind every copy of a MetricsRegistry: the private registry, the 22
// metrics in registration order and the dashboard state.

#include <array>

#include "metrics/dashboard_state.hpp"
#include "metrics/prom/counter.hpp"
#include "metrics/prom/family.hpp"
#include "metrics/prom/histogram.hpp"
#include "metrics/prom/registry.hpp"

namespace metrics {

// Upper bounds in seconds, then in bytes.
inline constexpr std::array<double, 11> kTimeBuckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
// Request bodies are bucketed from 1 KiB up to 10 MiB; anything larger counts only in "+Inf".
// Durations past the last 10-second bound land there too.
inline constexpr std::array<double, 8> kSizeBuckets{1024, 4096, 16384, 65536, 262144, 1048576, 5242880, 10485760};

struct MetricSet {
  explicit MetricSet(WallClock clock);
  MetricSet(const MetricSet&) = delete;
  MetricSet& operator=(const MetricSet&) = delete;

  prom::Registry registry;
  // Label values passed to with_label_values must follow the order listed here; rendering sorts
  // the labels by name.
  prom::CounterFamily<3> requests_total{{"provider", "route", "stream"}};
  prom::HistogramFamily<2> request_duration_seconds{{"provider", "cache_status"}, kTimeBuckets};
  prom::HistogramFamily<2> upstream_duration_seconds{{"provider", "status_class"}, kTimeBuckets};
  prom::HistogramFamily<1> request_body_bytes{{"provider"}, kSizeBuckets};
  prom::CounterFamily<2> errors_total{{"provider", "error_class"}};
  prom::CounterFamily<1> cache_hits_total{{"provider"}};
  prom::CounterFamily<1> cache_misses_total{{"provider"}};
  prom::CounterFamily<1> cache_stores_total{{"provider"}};
  prom::CounterFamily<1> cache_replay_bytes_total{{"provider"}};
  // A plain Gauge holds one stored value that each set replaces, unlike a Counter's per-shard sum.
  prom::Gauge cache_entries;
  prom::CounterFamily<1> cache_evictions_total{{"reason"}};
  prom::Counter compressor_blocks_stripped_total;
  prom::Counter compressor_bytes_saved_total;
  prom::Gauge compressor_scopes_active;
  prom::CounterFamily<1> compressor_scope_evictions_total{{"reason"}};
  prom::CounterFamily<1> redactions_total{{"pattern"}};
  prom::Counter redaction_restores_total;
  prom::CounterFamily<1> scope_mode_total{{"mode"}};
  prom::Counter trusted_peer_rejections_total;
  // A gauge family whose labels carry the key strategy and window size, so each distinct pair
  // becomes its own series.
  prom::GaugeFamily<2> cache_key_strategy{{"strategy", "window_size"}};
  prom::Gauge process_threads;
  prom::Gauge process_resident_memory_bytes;
  DashboardState dashboard;
};

}  // namespace metrics
