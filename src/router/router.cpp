/*
 * Builds two route tables. The proxy API table's handlers all share one immutable AppState. The
 * telemetry table serves metrics, the dashboard and its icon. Each table is filled once and handed
 * out as a shared const table.
 */
#include "router/router.hpp"

#include "router/api_handlers.hpp"
#include "router/handlers.hpp"
#include "router/passthrough.hpp"

namespace router {

namespace {

using Shared = std::shared_ptr<const AppState>;

template <class F>
http::Handler answer(F f) {
  // The request is dropped unread, and f runs only when the returned coroutine is resumed. Asio
  // awaitables start suspended, so f never runs at build time.
  return [f = std::move(f)](http::Request) -> boost::asio::awaitable<http::Response> { co_return f(); };
}

template <class F>
http::Handler with_state(Shared state, F f) {
  // Each call passes a copy of the shared pointer to the handler. The state therefore stays alive
  // for any request still running after the table is gone.
  return [state = std::move(state), f](http::Request req) { return f(state, std::move(req)); };
}

}  // namespace

std::shared_ptr<const http::RouteTable> create_router(AppState state) {
  Shared shared = std::make_shared<const AppState>(std::move(state));
  auto table = std::make_shared<http::RouteTable>();
  table->get("/healthz", answer([] { return handlers::handle_health(); }));
  table->post_json("/v1/chat/completions", with_state(shared, handlers::handle_chat_completions));
  table->post_json("/v1/messages", with_state(shared, handlers::handle_messages));
  // Any request no route above matches goes to the pass-through, with its own body limit of
  // kPassthroughBodyLimit bytes (10 MiB).
  table->fallback(with_state(shared, handlers::handle_passthrough), handlers::kPassthroughBodyLimit);
  return table;
}

std::shared_ptr<const http::RouteTable> create_telemetry_router(AppState state) {
  Shared shared = std::make_shared<const AppState>(std::move(state));
  auto table = std::make_shared<http::RouteTable>();
  // The lambda captures the shared pointer, so the metrics it reads live as long as the table.
  table->get("/metrics", answer([shared] { return handlers::handle_metrics(shared->metrics); }));
  table->get("/dashboard", answer([] { return handlers::handle_dashboard(); }));
  table->get("/api/dashboard", answer([shared] { return handlers::handle_dashboard_api(shared->metrics); }));
  table->get("/favicon.ico", answer([] { return handlers::handle_icon(); }));
  table->get("/dashboard/icon.png", answer([] { return handlers::handle_icon(); }));
  return table;
}

}  // namespace router
