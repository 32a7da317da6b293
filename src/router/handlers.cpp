#include "router/handlers.hpp"

namespace router::handlers {

http::Response handle_health() {
  return http::Response::with_body(200, "application/json", R"({"status":"ok","service":"quorvanel-proxy"})");
}

}  // namespace router::handlers
