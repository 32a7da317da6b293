/*
 * Builds the program's metric set and records events into it. The MetricSet constructor registers
 * every family under its name and help text in the set's own registry, and stops the process if
 * any registration is refused. MetricsRegistry reaches the set through a shared pointer, so every
 * record_* call and every handle updates the same series. Each event maps to a labelled series
 * through with_label_values, whose values must follow the family's label order. gather_to_string
 * encodes the whole registry as Prometheus text. snapshot reads the dashboard window and the
 * current totals into a DashboardSnapshot.
 */
#include "metrics/registry.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "json/escape.hpp"
#include "logging/log.hpp"
#include "metrics/prom/text_format.hpp"
#include "metrics/time_text.hpp"
#include "util/text.hpp"

namespace metrics {

namespace {

constexpr std::string_view kLogTarget = "palvo_proxy::metrics";

// A fixed set of names can only be refused by a programming error: stop at start-up.
void must(util::Status<std::string> s) {
  // A success returns at once. Any error prints its text to stderr and aborts, so construction
  // never finishes with a family left unregistered.
  if (s.has_value()) return;
  std::fprintf(stderr, "metrics registration failed: %s\n", s.error().c_str());
  std::abort();
}

// Adds up the current value of each labelled series in the family. A family with no series yet
// sums to 0.0.
template <class M, std::size_t N>
double sum_of(const prom::Family<M, N>& family) {
  double total = 0.0;
  family.for_each([&](const auto&, const M& m) { total += m.get(); });
  return total;
}

}  // namespace

MetricSet::MetricSet(WallClock clock) : dashboard(std::move(clock)) {
  auto& r = registry;
  must(r.add("palvo_requests_total", "Total intercepted proxy requests.", requests_total));
  must(r.add("palvo_request_duration_seconds", "End-to-end handler latency in seconds.", request_duration_seconds));
  must(r.add("palvo_upstream_duration_seconds", "Upstream round-trip latency on cache miss paths.",
             upstream_duration_seconds));
  must(r.add("palvo_request_body_bytes", "Incoming JSON request body size in bytes.", request_body_bytes));
  must(r.add("palvo_errors_total", "Proxy errors grouped by class.", errors_total));
  must(r.add("palvo_cache_hits_total", "Semantic cache hits.", cache_hits_total));
  must(r.add("palvo_cache_misses_total", "Semantic cache misses.", cache_misses_total));
  must(r.add("palvo_cache_stores_total", "New cache entries written after complete streams.", cache_stores_total));
  must(r.add("palvo_cache_replay_bytes_total", "Bytes served from cache on hit replays.", cache_replay_bytes_total));
  must(r.add("palvo_cache_entries", "Approximate number of live cache entries.", cache_entries));
  must(r.add("palvo_cache_evictions_total", "Cache entry evictions.", cache_evictions_total));
  must(r.add("palvo_compressor_blocks_stripped_total", "Context blocks removed as duplicates.",
             compressor_blocks_stripped_total));
  must(r.add("palvo_compressor_bytes_saved_total", "Estimated bytes not sent upstream after compression.",
             compressor_bytes_saved_total));
  must(r.add("palvo_compressor_scopes_active", "Active compressor scope entries.", compressor_scopes_active));
  must(r.add("palvo_compressor_scope_evictions_total", "Compressor scope evictions.",
             compressor_scope_evictions_total));
  must(r.add("palvo_redactions_total", "Secrets redacted before upstream.", redactions_total));
  must(r.add("palvo_redaction_restores_total", "Placeholder restores in streaming responses.",
             redaction_restores_total));
  must(r.add("palvo_scope_mode_total", "Request scope resolution mode.", scope_mode_total));
  must(r.add("palvo_trusted_peer_rejections_total", "Gateway scope headers ignored from untrusted peers.",
             trusted_peer_rejections_total));
  must(r.add("palvo_cache_key_strategy", "Active cache key strategy configuration.", cache_key_strategy));
  must(r.add("palvo_process_threads", "Current process thread count.", process_threads));
  must(r.add("palvo_process_resident_memory_bytes", "Process resident memory size in bytes.",
             process_resident_memory_bytes));
}

// Only 200–299, 400–499 and 500–599 get their own class. 1xx and 3xx codes such as 302 share the
// "error" label with every other value.
std::string_view status_class(std::uint16_t status) noexcept {
  if (status >= 200 && status <= 299) return "2xx";
  if (status >= 400 && status <= 499) return "4xx";
  if (status >= 500 && status <= 599) return "5xx";
  return "error";
}

MetricsRegistry::MetricsRegistry() : MetricsRegistry(WallClock(&util::unix_now)) {}

MetricsRegistry::MetricsRegistry(WallClock clock) : m_(std::make_shared<MetricSet>(std::move(clock))) {}

void MetricsRegistry::record_request(std::string_view provider, std::string_view route, bool stream,
                                     std::string_view cache_status, util::Duration duration) const {
  // The count is labelled by provider, route and the stream flag written as "true" or "false". The
  // latency histogram is labelled by provider and cache status instead, with the value in seconds.
  m_->requests_total.with_label_values({provider, route, stream ? "true" : "false"}).inc();
  m_->request_duration_seconds.with_label_values({provider, cache_status}).observe(duration.as_secs_f64());
  m_->dashboard.note(provider, route, cache_status);
}

void MetricsRegistry::record_error(std::string_view provider, std::string_view error_class) const {
  m_->errors_total.with_label_values({provider, error_class}).inc();
}

void MetricsRegistry::record_upstream(std::string_view provider, std::uint16_t status, util::Duration duration) const {
  m_->upstream_duration_seconds.with_label_values({provider, status_class(status)}).observe(duration.as_secs_f64());
}

void MetricsRegistry::record_cache_hit(std::string_view provider, std::uint64_t replayed_bytes) const {
  // The hit is counted before the zero check, so a hit that replays no bytes still counts.
  m_->cache_hits_total.with_label_values({provider}).inc();
  if (replayed_bytes == 0) return;
  m_->cache_replay_bytes_total.with_label_values({provider}).inc_by(static_cast<double>(replayed_bytes));
}

void MetricsRegistry::set_cache_key_strategy(std::string_view strategy, std::uint64_t window_size) const {
  // The window size becomes a decimal label, e.g. 8 gives "8". Nothing here clears a pair set by
  // an earlier call, so each distinct (strategy, size) pair stays at 1.
  std::string size;
  json::write_uint(size, window_size);
  m_->cache_key_strategy.with_label_values({strategy, size}).set(1.0);
}

std::string MetricsRegistry::gather_to_string() const {
  m_->process_threads.set(1.0);
  m_->process_resident_memory_bytes.set(0.0);
  std::string out;
  // All three calls sit inside the try, so any std::exception from them is logged and the caller
  // gets an empty string instead of partial text.
  try {
    auto families = m_->registry.gather();
    out.reserve(4096);
    prom::encode_text(out, families);
  } catch (const std::exception& e) {  // the buffer could not grow
    logging::error(kLogTarget, "failed to encode metrics", {{"error", e.what()}});
    return {};
  }
  // Text that fails the UTF-8 check is also replaced by an empty string.
  if (!util::is_valid_utf8(out)) return {};
  return out;
}

DashboardSnapshot MetricsRegistry::snapshot() const {
  DashboardView view = m_->dashboard.view();
  DashboardSnapshot s;
  s.updated_at = time_text(view.now);
  s.cache_hits_5m = view.hits;
  s.cache_misses_5m = view.misses;
  std::uint64_t events = view.hits + view.misses;
  // The rate stays 0.0 when the window holds no events. For example, 3 hits and 1 miss give 3 / 4
  // = 0.75.
  if (events != 0) s.cache_hit_rate_5m = static_cast<double>(view.hits) / static_cast<double>(events);
  s.compressor_bytes_saved_total = m_->compressor_bytes_saved_total.get();
  // Labelled families are summed across all their series. Single counters and gauges are read
  // directly with get.
  s.cache_replay_bytes_total = sum_of(m_->cache_replay_bytes_total);
  s.compressor_blocks_stripped_total = m_->compressor_blocks_stripped_total.get();
  s.compressor_scopes_active = m_->compressor_scopes_active.get();
  s.redactions_total = sum_of(m_->redactions_total);
  s.cache_entries = m_->cache_entries.get();
  s.requests_total = sum_of(m_->requests_total);
  // Both byte totals are scaled by the same two factors. For example, 1,000,000 bytes saved and
  // none replayed give 1e6 × 0.25 × 0.000003 = 0.75.
  s.estimated_dollars_saved = (s.compressor_bytes_saved_total + s.cache_replay_bytes_total) * 0.25 * 0.000003;
  // The recent rows are moved out of the view, which is not used after this.
  s.recent_requests = std::move(view.recent);
  return s;
}

}  // namespace metrics
