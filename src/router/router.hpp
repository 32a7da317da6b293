#pragma once
// The API router of the proxy listener and the telemetry router.

#include <memory>

#include "http/route_table.hpp"
#include "router/app_state.hpp"

namespace router {

std::shared_ptr<const http::RouteTable> create_router(AppState state);
std::shared_ptr<const http::RouteTable> create_telemetry_router(AppState state);

}  // namespace router
