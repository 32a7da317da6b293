#include "router/router.hpp"

#include "router/handlers.hpp"

namespace router {

namespace {
using handlers::SharedState;

template <class F>
http::Handler sync_handler(F f) {
  return [f = std::move(f)](http::Request) -> boost::asio::awaitable<http::Response> { co_return f(); };
}
}  // namespace

std::shared_ptr<const http::RouteTable> create_router(AppState state) {
  auto shared = std::make_shared<const AppState>(std::move(state));
  auto table = std::make_shared<http::RouteTable>();
  table->get("/healthz", sync_handler([] { return handlers::handle_health(); }));
  table->fallback([](http::Request) -> boost::asio::awaitable<http::Response> { co_return http::Response::empty(404); },
                  10 * 1024 * 1024);
  (void)shared;
  return table;
}

std::shared_ptr<const http::RouteTable> create_telemetry_router(AppState state) {
  auto shared = std::make_shared<const AppState>(std::move(state));
  auto table = std::make_shared<http::RouteTable>();
  (void)shared;
  return table;
}

}  // namespace router
