/*
 * Fixed or generated answers for health, the metrics scrape, the dashboard page, its icon and a
 * JSON snapshot of the metrics. Each returns 200 and reads nothing from the request.
 */
#include "router/handlers.hpp"

#include "metrics/assets.hpp"
#include "metrics/snapshot.hpp"

namespace router::handlers {

http::Response handle_health() {
  return http::Response::with_body(200, "application/json", R"({"status":"ok","service":"quorvanel-proxy"})");
}

http::Response handle_metrics(const metrics::MetricsRegistry& metrics) {
  // This content type marks the body as the text exposition format that metric scrapers read.
  return http::Response::with_body(200, "text/plain; version=0.0.4; charset=utf-8", metrics.gather_to_string());
}

http::Response handle_dashboard() {
  return http::Response::with_body(200, "text/html; charset=utf-8", std::string(metrics::dashboard_page()));
}

http::Response handle_dashboard_api(const metrics::MetricsRegistry& metrics) {
  std::string body;
  body.reserve(128);
  metrics::write_pretty(body, metrics.snapshot());
  return http::Response::with_body(200, "application/json", std::move(body));
}

http::Response handle_icon() {
  http::Response r = http::Response::with_body(200, "image/png", std::string(metrics::dashboard_icon_png()));
  // The icon never changes, so clients may keep it for 86400 seconds, one day.
  r.headers.add("cache-control", "public, max-age=86400");
  return r;
}

}  // namespace router::handlers
