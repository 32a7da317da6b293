#pragma once
// The small handlers that answer from fixed or generated content.

#include "http/message.hpp"
#include "metrics/registry.hpp"

namespace router::handlers {

http::Response handle_health();
http::Response handle_metrics(const metrics::MetricsRegistry& metrics);
http::Response handle_dashboard();
http::Response handle_dashboard_api(const metrics::MetricsRegistry& metrics);
http::Response handle_icon();

}  // namespace router::handlers
