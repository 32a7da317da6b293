#pragma once
// The program's metrics: a private registry of 22 metrics with the dashboard state.
// A copy is a handle: every copy records into the same series and dashboard.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "metrics/dashboard_state.hpp"
#include "metrics/metric_set.hpp"
#include "metrics/snapshot.hpp"
#include "util/duration.hpp"

namespace metrics {

// "2xx", "4xx", "5xx", or "error" for every other code.
std::string_view status_class(std::uint16_t status) noexcept;

class MetricsRegistry {
 public:
  MetricsRegistry();  // system wall clock
  explicit MetricsRegistry(WallClock clock);

  // +1 request and its duration, then a note on the dashboard (under its mutex).
  void record_request(std::string_view provider, std::string_view route, bool stream, std::string_view cache_status,
                      util::Duration duration) const;
  void record_error(std::string_view provider, std::string_view error_class) const;
  void record_upstream(std::string_view provider, std::uint16_t status, util::Duration duration) const;
  // A replay of 0 bytes creates no replay-bytes series.
  void record_cache_hit(std::string_view provider, std::uint64_t replayed_bytes) const;
  void set_cache_key_strategy(std::string_view strategy, std::uint64_t window_size) const;

  // Prometheus text 0.0.4; empty when encoding fails (logged) or the text is not UTF-8.
  std::string gather_to_string() const;
  DashboardSnapshot snapshot() const;

  // Handles for direct updates; a series reference may be kept for the registry's life.
  prom::CounterFamily<3>& requests_total() const { return m_->requests_total; }
  prom::HistogramFamily<2>& request_duration_seconds() const { return m_->request_duration_seconds; }
  prom::HistogramFamily<2>& upstream_duration_seconds() const { return m_->upstream_duration_seconds; }
  prom::HistogramFamily<1>& request_body_bytes() const { return m_->request_body_bytes; }
  prom::CounterFamily<2>& errors_total() const { return m_->errors_total; }
  prom::CounterFamily<1>& cache_hits_total() const { return m_->cache_hits_total; }
  prom::CounterFamily<1>& cache_misses_total() const { return m_->cache_misses_total; }
  prom::CounterFamily<1>& cache_stores_total() const { return m_->cache_stores_total; }
  prom::CounterFamily<1>& cache_replay_bytes_total() const { return m_->cache_replay_bytes_total; }
  prom::Gauge& cache_entries() const { return m_->cache_entries; }
  prom::CounterFamily<1>& cache_evictions_total() const { return m_->cache_evictions_total; }
  prom::Counter& compressor_blocks_stripped_total() const { return m_->compressor_blocks_stripped_total; }
  prom::Counter& compressor_bytes_saved_total() const { return m_->compressor_bytes_saved_total; }
  prom::Gauge& compressor_scopes_active() const { return m_->compressor_scopes_active; }
  prom::CounterFamily<1>& compressor_scope_evictions_total() const { return m_->compressor_scope_evictions_total; }
  prom::CounterFamily<1>& redactions_total() const { return m_->redactions_total; }
  prom::Counter& redaction_restores_total() const { return m_->redaction_restores_total; }
  prom::CounterFamily<1>& scope_mode_total() const { return m_->scope_mode_total; }
  prom::Counter& trusted_peer_rejections_total() const { return m_->trusted_peer_rejections_total; }
  prom::GaugeFamily<2>& cache_key_strategy() const { return m_->cache_key_strategy; }
  prom::Gauge& process_threads() const { return m_->process_threads; }
  prom::Gauge& process_resident_memory_bytes() const { return m_->process_resident_memory_bytes; }

 private:
  std::shared_ptr<MetricSet> m_;
};

}  // namespace metrics
